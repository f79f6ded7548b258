import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { parseColour, themeDeclarations, themes, tokenVariables, type Palette, type ThemeName } from './palette';

// WCAG 2 relative luminance and contrast ratio.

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
const names: ThemeName[] = ['light', 'dark'];

describe('colour tokens', () => {
  it('can compute a known ratio', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrast('#999999', '#ffffff')).toBeCloseTo(2.85, 2);
  });

  it('both looks define the same tokens, each a readable colour', () => {
    const light = tokenVariables(themes.light).map(([variable]) => variable);
    const dark = tokenVariables(themes.dark).map(([variable]) => variable);
    expect(dark).toEqual(light);
    // Distinct variables: no two token paths may flatten to one name.
    expect(new Set(light).size).toBe(light.length);
    for (const name of names) {
      for (const [variable, colour] of tokenVariables(themes[name])) {
        expect(() => parseColour(colour), `${name} ${variable}`).not.toThrow();
      }
    }
  });

  // Every pair of a foreground token and the background it is drawn on, in
  // both looks. `panel` is the ground of panes, dialogs, fields and buttons.
  type Pair = [string, (p: Palette) => string, (p: Palette) => string, number];
  const pairs: Pair[] = [
    ['ink text on panels', (p) => p.ink, (p) => p.panel, TEXT],
    ['subtle text on panels', (p) => p.subtle, (p) => p.panel, TEXT],
    ['subtle text on surface', (p) => p.subtle, (p) => p.surface, TEXT],
    ['ink text on surface (user messages)', (p) => p.ink, (p) => p.surface, TEXT],
    ['faint captions on panels', (p) => p.faint, (p) => p.panel, TEXT],
    ['faint captions on surface', (p) => p.faint, (p) => p.surface, TEXT],
    ['faint captions on hover rows', (p) => p.faint, (p) => p.hover, TEXT],
    ['words on the brand button', (p) => p['on-brand'], (p) => p.brand.DEFAULT, TEXT],
    ['words on the brand button under the pointer', (p) => p['on-brand'], (p) => p.brand.dark, TEXT],
    ['brand text on panels (active card, Show more)', (p) => p.brand.DEFAULT, (p) => p.panel, TEXT],
    ['brand text on its 10% tint', (p) => p.brand.DEFAULT, (p) => over(p.brand.DEFAULT, 0.1, p.panel), TEXT],
    ['brand links in a quote', (p) => p.brand.DEFAULT, (p) => over(p.brand.DEFAULT, 0.05, p.panel), TEXT],
    ['the chosen appearance on its brand tint', (p) => p.ink, (p) => over(p.brand.DEFAULT, 0.1, p.panel), TEXT],
    ['brand inline code on surface', (p) => p.brand.DEFAULT, (p) => p.surface, TEXT],
    ['brand-light icon on panels', (p) => p.brand.light, (p) => p.panel, ICON],
    ['connectors and card handles on the canvas', (p) => p.brand.light, (p) => p.canvas.DEFAULT, ICON],
    ['Generate Memory words on lime', (p) => p['on-lime'], (p) => p.lime.DEFAULT, TEXT],
    ['Generate Memory words on the mid lime', (p) => p['on-lime'], (p) => p.lime.mid, TEXT],
    ['About button words on the dark lime', (p) => p['on-lime'], (p) => p.lime.dark, TEXT],
    ['banner words on its wash', (p) => p.danger.text, (p) => p.danger.wash, TEXT],
    ['error words on panels', (p) => p.danger.text, (p) => p.panel, TEXT],
    ['danger icon on panels (card delete, reject)', (p) => p.danger.light, (p) => p.panel, ICON],
    ['white square on the stop button', () => white, (p) => p.danger.DEFAULT, ICON],
    ['white words on the delete button', () => white, (p) => p.danger.DEFAULT, TEXT],
    ['error toast words', (p) => p.danger.pale, (p) => over(p.danger.deep, 0.9, p.panel), TEXT],
    ['success toast words', (p) => p.ok.pale, (p) => over(p.ok.deep, 0.9, p.panel), TEXT],
    ['switch-off icon on a card', (p) => p.memory.deactivate, (p) => p.panel, ICON],
    ['edit icon on a card', (p) => p.memory.edit, (p) => p.panel, ICON],
    ['white icon on the busy voice button', () => white, (p) => p.info.DEFAULT, ICON],
    ['output icon on its card', (p) => p.info.text, (p) => over(p.info.DEFAULT, 0.1, p.panel), ICON],
    ['requests icon on its card', (p) => p.requests.DEFAULT, (p) => over(p.requests.DEFAULT, 0.1, p.panel), ICON],
    ['recording words on the recording bar', () => white, (p) => p.tile.bar, TEXT],
    ['file name on an attachment tile', (p) => p.tile.text, (p) => p.tile.DEFAULT, TEXT],
    ['search hit words on their mark', (p) => p.ink, (p) => p.mark, TEXT],
    ['a revealed message on its wash', (p) => p.ink, (p) => p.highlight.wash, TEXT],
    ['support hint text on panels', (p) => p.support.hint, (p) => p.panel, TEXT],
    ['support muted text on its wash', (p) => p.support.muted, (p) => p.support.wash, TEXT],
    ['support label on panels', (p) => p.support.label, (p) => p.panel, TEXT],
    ['support field text on panels', (p) => p.support.ink, (p) => p.panel, TEXT],
    ['words on the support send button', (p) => p['on-brand'], (p) => p.support.action, TEXT],
    ['support chosen icon on its tint', (p) => p.support.action, (p) => p.support.tint, ICON],
    ['support error text on its wash', (p) => p.support.error.text, (p) => p.support.error.wash, TEXT],
    ['support sent text on its wash', (p) => p.support.ok.text, (p) => p.support.ok.wash, TEXT],
    ['support chosen label on its tint', (p) => p.support.deep, (p) => p.support.tint, TEXT],
    ['model menu heading on surface', (p) => p.faint, (p) => p.surface, TEXT],
    ['key help words on their tint', (p) => p.ink, (p) => p['settings']['help-tint'], TEXT],
    // The page's base variables.
    ['body text', (p) => p.foreground, (p) => p.background, TEXT],
    ['muted words on the page', (p) => p.muted.foreground, (p) => p.background, TEXT],
    ['muted words on muted', (p) => p.muted.foreground, (p) => p.muted.DEFAULT, TEXT],
    ['primary button words', (p) => p.primary.foreground, (p) => p.primary.DEFAULT, TEXT],
    ['destructive button words', (p) => p.destructive.foreground, (p) => p.destructive.DEFAULT, TEXT],
    // The focus ring is a control's outline: 3:1 against the page.
    ['focus ring on the page', (p) => p.ring, (p) => p.background, ICON],
    ['focus ring on panels', (p) => p.ring, (p) => p.panel, ICON],
    // Controls whose edge is all that shows them (WCAG 1.4.11).
    ['switch track (off) on panels', (p) => p.subtle, (p) => p.panel, ICON],
    ['switch knob on its track (off)', (p) => p.panel, (p) => p.subtle, ICON],
    ['switch knob on its track (on)', (p) => p.panel, (p) => p.brand.DEFAULT, ICON],
  ];
  const table = names.flatMap((name) =>
    pairs.map(([what, foreground, background, bar]) => [name, what, foreground, background, bar] as const),
  );
  it.each(table)('%s: %s', (name, _what, foreground, background, bar) => {
    const p = themes[name];
    expect(contrast(foreground(p), background(p))).toBeGreaterThanOrEqual(bar);
  });

  // Code in replies is drawn on the code block's background (`hover`).
  const code = names.flatMap((name) =>
    Object.entries(themes[name].syntax)
      .filter(([token]) => token !== 'selection')
      .map(([token, colour]) => [name, token, colour] as const),
  );
  it.each(code)('%s coloured code: %s on the code background', (name, _token, colour) => {
    expect(contrast(colour, themes[name].hover)).toBeGreaterThanOrEqual(TEXT);
  });

  it('the two looks differ where the ground does', () => {
    // A dark look that kept a light ground (or a light token) would pass the
    // pairs above by accident; the grounds must be dark and the inks light.
    expect(luminance(themes.dark.panel)).toBeLessThan(0.05);
    expect(luminance(themes.dark.ink)).toBeGreaterThan(0.6);
    expect(luminance(themes.light.panel)).toBeGreaterThan(0.9);
  });

  it('the stylesheet takes its colours from the variables only', () => {
    // Vitest runs in ui/; the stylesheets are read as text (a CSS import gives nothing under test).
    for (const file of ['src/index.css', 'src/features/markdown/markdown.css']) {
      const css = readFileSync(resolve(file), 'utf8')
        .replace(/\/\*[\s\S]*?\*\//g, '')
        // Shadows are black at a low alpha in both looks.
        .replace(/rgb\(0 0 0 \/ [\d.]+\)/g, '');
      // A literal colour would stay the same in both looks.
      expect(css.match(/#[0-9a-f]{3,8}\b|\brgba?\(\s*\d|\bhsla?\(\s*\d/gi) ?? [], file).toEqual([]);
    }
  });

  it('each look declares every variable as red green blue', () => {
    for (const name of names) {
      for (const value of Object.values(themeDeclarations(themes[name]))) {
        expect(value).toMatch(/^\d{1,3} \d{1,3} \d{1,3}$/);
      }
    }
  });
});
