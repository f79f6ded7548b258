import type { Config } from 'tailwindcss';
import plugin from 'tailwindcss/plugin';
import { tailwindColours, themeDeclarations, themes } from './src/theme/palette';


const config: Config = {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  // The shell (or the appearance setting) puts `dark` on <html>.
  // The look is the root's data-look attribute; the root's class "dark"
  // is the page's own marker and no style is keyed to it.
  darkMode: ['selector', '[data-look="dark"]'],
  theme: {
    extend: {
      // Every colour is a CSS variable of the palette; the look's variables
      // are set on :root (light) and under [data-look="dark"], so components switch
      // without per-component dark: variants.
      colors: tailwindColours(themes.light),
      // The gap between a control and its focus ring is the panel's colour.
      ringOffsetColor: {
        DEFAULT: 'rgb(var(--c-panel))',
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
          '"Quillo Emoji"',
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
  plugins: [
    plugin(({ addBase }) => {
      addBase({
        ':root': { ...themeDeclarations(themes.light), 'color-scheme': 'light' },
        ':root[data-look="dark"]': { ...themeDeclarations(themes.dark), 'color-scheme': 'dark' },
      });
    }),
  ],
};

export default config;
