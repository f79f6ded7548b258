import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeCore, type FakeBridge } from '../../../test/fakeBridge';
import { APPEARANCE_SAVE_FAILED, createThemeController, isDark } from './theme';

describe('the look of each choice', () => {
  const cases = [
    ['system', false, false],
    ['system', true, true],
    ['light', false, false],
    ['light', true, false],
    ['dark', false, true],
    ['dark', true, true],
  ] as const;
  it.each(cases)('%s with a desktop preferring dark: %s → dark %s', (choice, systemDark, dark) => {
    expect(isDark({ choice, systemDark })).toBe(dark);
  });
});

describe('the theme controller', () => {
  let core: FakeBridge;
  let root: HTMLElement;

  beforeEach(() => {
    core = fakeCore().install();
    root = document.createElement('html');
  });
  afterEach(() => {
    delete window.quillo;
    delete window.quilloAppearance;
    vi.restoreAllMocks();
  });

  const dark = () => root.getAttribute('data-look') === 'dark';

  it.each([
    ['a dark choice', { choice: 'dark', systemDark: false }, 'dark', true],
    ['system on a dark desktop', { choice: 'system', systemDark: true }, 'system', true],
    ['a light choice on a dark desktop', { choice: 'light', systemDark: true }, 'light', false],
    ['nothing from the window', undefined, 'system', false],
    ['values of the wrong kind', { choice: 'sepia', systemDark: 'yes' }, 'system', false],
  ] as const)('starts from the window: %s', (_name, given, choice, expected) => {
    if (given) window.quilloAppearance = { ...given };
    root.setAttribute('data-look', 'dark'); // whatever the shell's script set is made true to the state
    const theme = createThemeController({ root });
    expect(theme.state.get().choice).toBe(choice);
    expect(dark()).toBe(expected);
  });

  it('a choice shows at once, is stored by the core and told to the window', async () => {
    const theme = createThemeController({ root });
    const stored = deferred<unknown>();
    core.on('set_appearance', () => stored.promise);
    const done = theme.choose('dark');
    expect(dark()).toBe(true);
    expect(core.argsOf('set_window_appearance')).toEqual([]); // not before the core stored it
    stored.resolve({ default_model: 'gpt-4o-mini', auto_memories: true, appearance: 'dark' });
    await done;
    expect(core.argsOf('set_appearance')).toEqual([{ appearance: 'dark' }]);
    expect(core.argsOf('set_window_appearance')).toEqual([{ choice: 'dark' }]);
    await theme.choose('light');
    expect(dark()).toBe(false);
    expect(core.argsOf('set_window_appearance')).toEqual([{ choice: 'dark' }, { choice: 'light' }]);
  });

  it('a refused choice puts the old look back and says why', async () => {
    window.quilloAppearance = { choice: 'light', systemDark: true };
    const theme = createThemeController({ root });
    core.on('set_appearance', () => Promise.reject('Failed to save the preferences: disk full'));
    await theme.choose('system');
    expect(theme.state.get().choice).toBe('light');
    expect(dark()).toBe(false);
    expect(theme.state.get().error).toBe(`${APPEARANCE_SAVE_FAILED}: Failed to save the preferences: disk full`);
    expect(core.argsOf('set_window_appearance')).toEqual([]);
    // The next choice that is stored clears the error.
    core.on('set_appearance', () => ({}));
    await theme.choose('dark');
    expect(theme.state.get().error).toBeNull();
    expect(dark()).toBe(true);
  });

  it('a window that refuses the choice leaves the page in it', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    core.on('set_window_appearance', () => Promise.reject('set_window_appearance needs the choice'));
    const theme = createThemeController({ root });
    await theme.choose('dark');
    await vi.waitFor(() => expect(errors).toHaveBeenCalled());
    expect(theme.state.get()).toMatchObject({ choice: 'dark', error: null });
    expect(dark()).toBe(true);
  });

  it('under "system" the look follows the desktop live; a fixed choice ignores it', async () => {
    const theme = createThemeController({ root });
    const stop = theme.start();
    expect(core.listenerCount('color_scheme_changed')).toBe(1);

    core.emit('color_scheme_changed', { dark: true });
    expect(dark()).toBe(true);
    core.emit('color_scheme_changed', { dark: false });
    expect(dark()).toBe(false);

    await theme.choose('light');
    core.emit('color_scheme_changed', { dark: true });
    expect(dark()).toBe(false);
    // Back to "system": the desktop's current scheme, learnt while light was chosen.
    await theme.choose('system');
    expect(dark()).toBe(true);

    // Payloads that are not a scheme change nothing.
    for (const payload of [null, {}, { dark: 'false' }, 1]) core.emit('color_scheme_changed', payload);
    expect(dark()).toBe(true);

    stop();
    expect(core.listenerCount('color_scheme_changed')).toBe(0);
    core.emit('color_scheme_changed', { dark: false });
    expect(dark()).toBe(true);
  });

  it('without the shell it shows the light look and follows nothing', () => {
    delete window.quillo;
    const theme = createThemeController({ root });
    expect(() => theme.start()()).not.toThrow();
    expect(dark()).toBe(false);
  });
});
