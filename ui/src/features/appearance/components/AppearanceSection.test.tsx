import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../../../test/fakeBridge';
import { createThemeController } from '../state/theme';
import { AppearanceSection } from './AppearanceSection';

describe('Settings → Appearance', () => {
  afterEach(() => {
    delete window.quillo;
    delete window.quilloAppearance;
  });

  it('shows the stored choice and changes the look with a press', async () => {
    const core = fakeCore({ preferences: { default_model: 'gpt-4o-mini', auto_memories: true, appearance: 'light' } });
    core.install();
    window.quilloAppearance = { choice: 'light', systemDark: true };
    const root = document.createElement('html');
    const theme = createThemeController({ root });
    render(<AppearanceSection theme={theme} />);

    const pressed = () =>
      screen.getAllByRole('button').filter((button) => button.getAttribute('aria-pressed') === 'true').map((b) => b.textContent);
    expect(pressed()).toEqual(['Light']);
    expect(root.getAttribute('data-look')).toBe('light');

    fireEvent.click(screen.getByRole('button', { name: 'System' }));
    expect(pressed()).toEqual(['System']);
    expect(root.getAttribute('data-look')).toBe('dark'); // the desktop prefers dark
    await waitFor(() => expect(core.argsOf('set_window_appearance')).toEqual([{ choice: 'system' }]));
  });

  it('a refusal shows its reason and the old choice', async () => {
    fakeCore().on('set_appearance', () => Promise.reject('disk full')).install();
    const theme = createThemeController({ root: document.createElement('html') });
    render(<AppearanceSection theme={theme} />);
    fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('disk full');
    expect(screen.getByRole('button', { name: 'System' })).toHaveAttribute('aria-pressed', 'true');
  });
});
