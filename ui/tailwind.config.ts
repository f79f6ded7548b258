import type { Config } from 'tailwindcss';

// Light palette of coloured code in Markdown replies.
const syntaxColors = {
  plain: 'hsl(230, 8%, 24%)',
  comment: 'hsl(230, 4%, 64%)',
  keyword: 'hsl(301, 63%, 40%)',
  string: 'hsl(119, 34%, 47%)',
  number: 'hsl(35, 99%, 36%)',
  property: 'hsl(5, 74%, 59%)',
  function: 'hsl(221, 87%, 60%)',
  address: 'hsl(198, 99%, 37%)',
  selection: 'hsl(230, 1%, 90%)',
};

const config: Config = {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      colors: {
        border: 'hsl(var(--border))',
        input: 'hsl(var(--input))',
        ring: 'hsl(var(--ring))',
        background: 'hsl(var(--background))',
        foreground: 'hsl(var(--foreground))',
        primary: {
          DEFAULT: 'hsl(var(--primary))',
          foreground: 'hsl(var(--primary-foreground))',
        },
        secondary: 'hsl(var(--secondary))',
        muted: {
          DEFAULT: 'hsl(var(--muted))',
          foreground: 'hsl(var(--muted-foreground))',
        },
        accent: 'hsl(var(--accent))',
        destructive: {
          DEFAULT: 'hsl(var(--destructive))',
          foreground: 'hsl(var(--destructive-foreground))',
        },
        // Fixed palette of the chat screen.
        ink: '#1a1a1a',
        subtle: '#666666',
        faint: '#999999',
        line: '#e5e5e5',
        surface: '#f7f7f8',
        hover: '#fafafa',
        brand: {
          DEFAULT: '#10b981',
          dark: '#059669',
          light: '#4ade80',
        },
        lime: {
          DEFAULT: '#89d957',
          dark: '#7ac748',
          mid: '#c9e265',
        },
        // Scroll bar thumb under the pointer.
        'line-strong': '#d0d0d0',
        // Errors: banner, toast, stop and recording controls.
        danger: {
          DEFAULT: '#ef4444',
          dark: '#dc2626',
          light: '#f87171',
          deep: '#7f1d1d',
          edge: '#b91c1c',
          pale: '#fecaca',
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
          DEFAULT: '#3b82f6',
          dark: '#2563eb',
        },
        // The memory cards: action icons and the rule above a card's foot.
        memory: {
          deactivate: '#facc15',
          edit: '#60a5fa',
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
          DEFAULT: '#a855f7',
          dark: '#9333ea',
        },
        // The support form: cool greys with green marks.
        support: {
          ink: '#111827', // title, field text
          body: '#4b5563', // subtitle, labels of the types not chosen, upload hint
          label: '#374151', // field labels
          muted: '#6b7280', // the X, the footnote
          hint: '#9ca3af', // placeholders, icons of the types not chosen, upload icon
          line: '#e5e7eb', // panel border, head rule, type buttons not chosen
          field: '#d1d5db', // field borders, the screenshot box
          wash: '#f9fafb', // head gradient, the screenshot box
          press: '#f3f4f6', // the X under the pointer
          mark: '#10b981', // chosen type border, focus ring
          tint: '#ecfdf5', // chosen type, the screenshot box under the pointer
          action: '#059669', // send button, chosen icon, picked screenshot icon
          'action-dark': '#047857', // send button under the pointer, picked file name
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
      },
      // Stacking order: panes < support button < conversation menu < dialogs < notices.
      zIndex: {
        support: '30',
        menu: '35',
        dialog: '40',
        'dialog-nested': '45',
        notice: '50',
      },
      borderRadius: {
        lg: 'var(--radius)',
        md: 'calc(var(--radius) - 2px)',
        sm: 'calc(var(--radius) - 4px)',
      },
      fontFamily: {
        sans: [
          'ui-sans-serif',
          'system-ui',
          'sans-serif',
          '"Apple Color Emoji"',
          '"Segoe UI Emoji"',
          '"Segoe UI Symbol"',
          '"Noto Color Emoji"',
        ],
        mono: [
          'ui-monospace',
          'SFMono-Regular',
          'Menlo',
          'Monaco',
          'Consolas',
          '"Liberation Mono"',
          '"Courier New"',
          'monospace',
        ],
      },
    },
  },
  plugins: [],
};

export default config;
