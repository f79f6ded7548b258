/**
 * The interface's colours in its two looks, one place for the Tailwind
 * configuration (which turns every token into a CSS variable, set for the
 * light look on :root and for the dark look under `[data-look="dark"]`) and for the
 * contrast test (palette.test.ts). Several light colours differ from the
 * first drawing because they failed WCAG AA on the backgrounds they are
 * drawn on: the greens, the reds, the captions' grey, the card icons and the
 * coloured code were darkened until every text reaches 4.5:1 and every icon
 * 3:1. The dark look has the same tokens; its accents are lighter (a green
 * on a near-black panel), so the filled buttons that carry words take their
 * text colour from `on-brand` instead of plain white.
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

// Dark palette of coloured code, drawn on the dark code background (`hover`).
export const darkSyntaxColors: typeof syntaxColors = {
  plain: '#c9ced6',
  comment: '#939aa6',
  keyword: '#d7a0f2',
  string: '#a6d48b',
  number: '#e3b27e',
  property: '#f0908c',
  function: '#7fbaf5',
  address: '#6fc8d3',
  selection: '#3e4451',
};

const lightPalette = {
  // The page's base variables (focus ring, default border, body colours).
  background: '#ffffff',
  foreground: '#1a1a1a',
  border: '#e6e6e6',
  input: '#e6e6e6',
  ring: '#16a34a',
  primary: { DEFAULT: '#1a1a1a', foreground: '#fafafa' },
  secondary: '#f7f7f7',
  muted: { DEFAULT: '#f7f7f7', foreground: '#666666' },
  accent: '#f7f7f7',
  destructive: { DEFAULT: '#dc2626', foreground: '#fafafa' },
  // Panels, dialogs, fields and buttons: the page's own ground.
  panel: '#ffffff',
  // Fixed palette of the chat screen.
  ink: '#1a1a1a',
  subtle: '#5c5c5c',
  faint: '#6b6b6b',
  line: '#e5e5e5',
  surface: '#f7f7f8',
  hover: '#fafafa',
  // The brand green carries the words of filled buttons (header key button,
  // send in the support form), so it is the deep green; the light one is for
  // icons.
  brand: {
    DEFAULT: '#047857',
    dark: '#065f46',
    light: '#059669',
  },
  // Words and icons on a filled brand (or support action) button.
  'on-brand': '#ffffff',
  // The "Generate Memory" button's gradient; its words are `on-lime`.
  lime: {
    DEFAULT: '#89d957',
    dark: '#7ac748',
    mid: '#c9e265',
  },
  'on-lime': '#1a1a1a',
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
  // Busy state of the voice button; the usage dialog's "Output" icon.
  info: {
    DEFAULT: '#2563eb',
    dark: '#1d4ed8',
    text: '#2563eb',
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
    bar: '#1a1a1a',
    text: '#e5e5e5',
  },
  // Search hits, and a message or notice the user is sent to.
  mark: '#fef3c7',
  highlight: {
    wash: '#fffbeb',
    ring: '#fcd34d',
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
  // The memory canvas: its ground and dot grid.
  canvas: {
    DEFAULT: '#ffffff',
    dots: '#e5e5e5',
  },
  // The scroll bars' track and thumb.
  scroll: {
    track: '#fafafa',
    thumb: '#e5e5e5',
  },
};

export type Palette = typeof lightPalette;

const darkPalette: Palette = {
  background: '#1b1c1f',
  foreground: '#ececee',
  border: '#3a3b41',
  input: '#3a3b41',
  ring: '#34d399',
  primary: { DEFAULT: '#ececee', foreground: '#1b1c1f' },
  secondary: '#26272b',
  muted: { DEFAULT: '#26272b', foreground: '#a6a6ae' },
  accent: '#26272b',
  destructive: { DEFAULT: '#dc2626', foreground: '#fafafa' },
  panel: '#1b1c1f',
  ink: '#ececee',
  subtle: '#b8b8be',
  faint: '#a6a6ae',
  line: '#3a3b41',
  surface: '#26272b',
  hover: '#222327',
  brand: {
    DEFAULT: '#34d399',
    dark: '#6ee7b7',
    light: '#34d399',
  },
  'on-brand': '#05261c',
  lime: {
    DEFAULT: '#89d957',
    dark: '#7ac748',
    mid: '#c9e265',
  },
  'on-lime': '#1a1a1a',
  'line-strong': '#5a5b63',
  danger: {
    DEFAULT: '#dc2626',
    dark: '#b91c1c',
    light: '#f87171',
    deep: '#7f1d1d',
    edge: '#b91c1c',
    pale: '#fecaca',
    text: '#fca5a5',
    wash: '#3a1719',
  },
  ok: {
    deep: '#064e3b',
    edge: '#047857',
    mark: '#34d399',
    pale: '#a7f3d0',
  },
  info: {
    DEFAULT: '#2563eb',
    dark: '#1d4ed8',
    text: '#7fb0f8',
  },
  memory: {
    deactivate: '#f5b041',
    edit: '#7fb0f8',
    rule: '#6b6c74',
  },
  tile: {
    DEFAULT: '#2a2a2a',
    chip: '#1c1c1c',
    frame: '#333333',
    bar: '#2e2f35',
    text: '#e5e5e5',
  },
  mark: '#5c4a12',
  highlight: {
    wash: '#302812',
    ring: '#a16207',
  },
  syntax: darkSyntaxColors,
  settings: {
    'help-tint': '#17291f',
    rule: '#6b6c74',
  },
  requests: {
    DEFAULT: '#c79afc',
    dark: '#a855f7',
  },
  support: {
    ink: '#f3f4f6',
    body: '#c9ced6',
    label: '#dfe2e7',
    muted: '#a4aab4',
    hint: '#a4aab4',
    line: '#3a3d45',
    field: '#50545e',
    wash: '#24262c',
    press: '#30333a',
    mark: '#34d399',
    tint: '#12342a',
    action: '#34d399',
    'action-dark': '#6ee7b7',
    deep: '#d1fae5',
    ok: {
      wash: '#132b1d',
      line: '#1f5c37',
      mark: '#4ade80',
      text: '#86efac',
    },
    error: {
      wash: '#3a1719',
      line: '#7f1d1d',
      text: '#fca5a5',
    },
  },
  canvas: {
    DEFAULT: '#1b1c1f',
    dots: '#3a3b41',
  },
  scroll: {
    track: '#222327',
    thumb: '#44454c',
  },
};

export type ThemeName = 'light' | 'dark';

export const themes: Record<ThemeName, Palette> = { light: lightPalette, dark: darkPalette };

type Rgb = [number, number, number];

/** A palette colour (`#rrggbb` or `hsl(h, s%, l%)`) as red, green and blue 0–255. */
export function parseColour(colour: string): Rgb {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  const hsl = /^hsl\(\s*([\d.]+)[,\s]+([\d.]+)%[,\s]+([\d.]+)%\s*\)$/.exec(colour);
  if (hsl) return hslToRgb(Number(hsl[1]), Number(hsl[2]), Number(hsl[3]));
  throw new Error(`unreadable colour ${colour}`);
}

function hslToRgb(h: number, s: number, l: number): Rgb {
  const sat = s / 100;
  const light = l / 100;
  const k = (n: number) => (n + h / 30) % 12;
  const a = sat * Math.min(light, 1 - light);
  const f = (n: number) => light - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
}

type Tokens = { [name: string]: string | Tokens };

/** Every token as [CSS variable name, colour]: `brand.dark` → `--c-brand-dark`, `brand.DEFAULT` → `--c-brand`. */
export function tokenVariables(tokens: Tokens, prefix = '--c'): [string, string][] {
  return Object.entries(tokens).flatMap(([name, value]) => {
    const variable = name === 'DEFAULT' ? prefix : `${prefix}-${name}`;
    return typeof value === 'string' ? [[variable, value] as [string, string]] : tokenVariables(value, variable);
  });
}

/** The CSS declarations of a look: each variable as `r g b`, so Tailwind can add an alpha (`bg-brand/10`). */
export function themeDeclarations(tokens: Palette): Record<string, string> {
  return Object.fromEntries(tokenVariables(tokens).map(([variable, colour]) => [variable, parseColour(colour).join(' ')]));
}

/** The Tailwind colours: the same shape as the palette, each naming its variable. */
export function tailwindColours(tokens: Tokens, prefix = '--c'): Tokens {
  return Object.fromEntries(
    Object.entries(tokens).map(([name, value]) => {
      const variable = name === 'DEFAULT' ? prefix : `${prefix}-${name}`;
      return [
        name,
        typeof value === 'string' ? `rgb(var(${variable}) / <alpha-value>)` : tailwindColours(value, variable),
      ];
    }),
  );
}
