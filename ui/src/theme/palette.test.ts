import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { palette, syntaxColors } from './palette';

// WCAG 2 relative luminance and contrast ratio.
type Rgb = [number, number, number];

function parseColour(colour: string): Rgb {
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

/** `colour` at `alpha` laid over `under` (Tailwind's `bg-x/10`). */
function over(colour: string, alpha: number, under: string): string {
  const top = parseColour(colour);
  const bottom = parseColour(under);
  const mixed = top.map((c, i) => Math.round(c * alpha + bottom[i] * (1 - alpha)));
  return `#${mixed.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}

function luminance(colour: string): number {
  const [r, g, b] = parseColour(colour).map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const TEXT = 4.5;
const ICON = 3;
const white = '#ffffff';

/** The CSS variables of index.css (`--name: H S% L%`), as hsl() colours. */
function cssVariables(): Record<string, string> {
  // Vitest runs in ui/; the stylesheet is read as text (a CSS import gives nothing under test).
  const css = readFileSync(resolve('src/index.css'), 'utf8');
  const found: Record<string, string> = {};
  for (const match of css.matchAll(/--([a-z-]+):\s*([\d.]+)\s+([\d.]+)%\s+([\d.]+)%;/g)) {
    found[match[1]] = `hsl(${match[2]}, ${match[3]}%, ${match[4]}%)`;
  }
  return found;
}

describe('colour tokens', () => {
  it('can compute a known ratio', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrast('#999999', '#ffffff')).toBeCloseTo(2.85, 2);
  });

  // Every pair of a foreground token and the background it is drawn on.
  const pairs: [string, string, string, number][] = [
    ['ink text on white', palette.ink, white, TEXT],
    ['subtle text on white', palette.subtle, white, TEXT],
    ['subtle text on surface', palette.subtle, palette.surface, TEXT],
    ['faint captions on white', palette.faint, white, TEXT],
    ['faint captions on surface', palette.faint, palette.surface, TEXT],
    ['faint captions on hover rows', palette.faint, palette.hover, TEXT],
    ['white on the brand button', white, palette.brand.DEFAULT, TEXT],
    ['white on the brand button under the pointer', white, palette.brand.dark, TEXT],
    ['brand text on white (active card, Show more)', palette.brand.DEFAULT, white, TEXT],
    ['brand icon on white', palette.brand.DEFAULT, white, ICON],
    ['brand-light icon on white', palette.brand.light, white, ICON],
    ['Generate Memory words on lime', palette.ink, palette.lime.DEFAULT, TEXT],
    ['Generate Memory words on the mid lime', palette.ink, palette.lime.mid, TEXT],
    ['banner words on its wash', palette.danger.text, palette.danger.wash, TEXT],
    ['banner ✕ on its wash', palette.danger.text, palette.danger.wash, ICON],
    ['danger icon on white (card delete, reject)', palette.danger.light, white, ICON],
    ['white square on the stop button', white, palette.danger.DEFAULT, ICON],
    ['error toast words', palette.danger.pale, over(palette.danger.deep, 0.9, white), TEXT],
    ['success toast words', palette.ok.pale, over(palette.ok.deep, 0.9, white), TEXT],
    ['switch-off icon on a card', palette.memory.deactivate, white, ICON],
    ['edit icon on a card', palette.memory.edit, white, ICON],
    ['white icon on the busy voice button', white, palette.info.DEFAULT, ICON],
    ['requests icon on its card', palette.requests.DEFAULT, over(palette.requests.DEFAULT, 0.1, white), ICON],
    ['support hint text on white', palette.support.hint, white, TEXT],
    ['support muted text on its wash', palette.support.muted, palette.support.wash, TEXT],
    ['support label on white', palette.support.label, white, TEXT],
    ['white on the support send button', white, palette.support.action, TEXT],
    ['support error text on its wash', palette.support.error.text, palette.support.error.wash, TEXT],
    ['support sent text on its wash', palette.support.ok.text, palette.support.ok.wash, TEXT],
    ['support chosen label on its tint', palette.support.deep, palette.support.tint, TEXT],
    ['model menu heading on surface', palette.faint, palette.surface, TEXT],
  ];
  it.each(pairs)('%s', (_name, foreground, background, bar) => {
    expect(contrast(foreground, background)).toBeGreaterThanOrEqual(bar);
  });

  // Code in replies is drawn on the code block's pale background.
  const codeBackground = '#fafafa';
  it.each(Object.entries(syntaxColors).filter(([name]) => name !== 'selection'))(
    'coloured code: %s on the code background',
    (_name, colour) => {
      expect(contrast(colour, codeBackground)).toBeGreaterThanOrEqual(TEXT);
    },
  );

  it('the page variables of index.css pass too', () => {
    const v = cssVariables();
    expect(contrast(v['foreground'], v['background'])).toBeGreaterThanOrEqual(TEXT);
    expect(contrast(v['muted-foreground'], v['background'])).toBeGreaterThanOrEqual(TEXT);
    expect(contrast(v['muted-foreground'], v['muted'])).toBeGreaterThanOrEqual(TEXT);
    expect(contrast(v['primary-foreground'], v['primary'])).toBeGreaterThanOrEqual(TEXT);
    expect(contrast(v['destructive-foreground'], v['destructive'])).toBeGreaterThanOrEqual(TEXT);
    // The focus ring is a control's outline: 3:1 against the page.
    expect(contrast(v['ring'], v['background'])).toBeGreaterThanOrEqual(ICON);
  });
});
