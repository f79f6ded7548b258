export { AppearanceSection } from './components/AppearanceSection';
export { createThemeController, isDark, type ThemeController } from './state/theme';
