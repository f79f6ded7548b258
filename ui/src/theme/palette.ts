/**
 * The interface's colours, one place for the Tailwind configuration and for
 * the contrast test (palette.test.ts). Several differ from the first
 * drawing because they failed WCAG AA on the backgrounds they are drawn on:
 * the greens, the reds, the captions' grey, the card icons and the
 * coloured code were darkened until every text reaches 4.5:1 and every icon
 * 3:1.
 */

// Light palette of coloured code in Markdown replies.
export const syntaxColors = {
  plain: 'hsl(230, 8%, 24%)',
  comment: 'hsl(230, 4%, 40%)',
  keyword: 'hsl(301, 63%, 40%)',
  string: 'hsl(119, 34%, 30%)',
  number: 'hsl(35, 99%, 28%)',
  property: 'hsl(5, 74%, 42%)',
  function: 'hsl(221, 87%, 45%)',
  address: 'hsl(198, 99%, 28%)',
  selection: 'hsl(230, 1%, 90%)',
};

export const palette = {
  // Fixed palette of the chat screen.
  ink: '#1a1a1a',
  subtle: '#5c5c5c',
  faint: '#6b6b6b',
  line: '#e5e5e5',
  surface: '#f7f7f8',
  hover: '#fafafa',
  // The brand green carries white text (header key button, send in the
  // support form), so it is the deep green; the light one is for icons.
  brand: {
    DEFAULT: '#047857',
    dark: '#065f46',
    light: '#059669',
  },
  // The "Generate Memory" button's gradient; its words are ink.
  lime: {
    DEFAULT: '#89d957',
    dark: '#7ac748',
    mid: '#c9e265',
  },
  // Scroll bar thumb under the pointer.
  'line-strong': '#d0d0d0',
  // Errors: banner, toast, stop and recording controls.
  danger: {
    DEFAULT: '#dc2626',
    dark: '#b91c1c',
    light: '#dc2626',
    deep: '#7f1d1d',
    edge: '#b91c1c',
    pale: '#fecaca',
    // The banner: deep red words on a pale red wash.
    text: '#991b1b',
    wash: '#fef2f2',
  },
  // The success toast.
  ok: {
    deep: '#064e3b',
    edge: '#047857',
    mark: '#34d399',
    pale: '#a7f3d0',
  },
  // Busy state of the voice button.
  info: {
    DEFAULT: '#2563eb',
    dark: '#1d4ed8',
  },
  // The memory cards: action icons and the rule above a card's foot.
  memory: {
    deactivate: '#b45309',
    edit: '#2563eb',
    rule: '#2a2a2a',
  },
  // Dark tiles of the attachment preview and the recording bar.
  tile: {
    DEFAULT: '#2a2a2a',
    chip: '#1c1c1c',
    frame: '#333333',
  },
  syntax: syntaxColors,
  // Settings dialog: the key help box's tint and the rule above "Clear All Data".
  settings: {
    'help-tint': '#f0fdf4',
    rule: '#2a2a2a',
  },
  // Usage dialog: the "API Requests" card.
  requests: {
    DEFAULT: '#9333ea',
    dark: '#7e22ce',
  },
  // The support form: cool greys with green marks.
  support: {
    ink: '#111827', // title, field text
    body: '#4b5563', // subtitle, labels of the types not chosen, upload hint
    label: '#374151', // field labels
    muted: '#6b7280', // the X, the footnote
    hint: '#6b7280', // placeholders, icons of the types not chosen, upload icon
    line: '#e5e7eb', // panel border, head rule, type buttons not chosen
    field: '#d1d5db', // field borders, the screenshot box
    wash: '#f9fafb', // head gradient, the screenshot box
    press: '#f3f4f6', // the X under the pointer
    mark: '#059669', // chosen type border, focus ring
    tint: '#ecfdf5', // chosen type, the screenshot box under the pointer
    action: '#047857', // send button, chosen icon, picked screenshot icon
    'action-dark': '#065f46', // send button under the pointer, picked file name
    deep: '#064e3b', // label of the chosen type
    ok: {
      wash: '#f0fdf4',
      line: '#bbf7d0',
      mark: '#16a34a',
      text: '#15803d',
    },
    error: {
      wash: '#fef2f2',
      line: '#fecaca',
      text: '#b91c1c',
    },
  },
};
