export { SettingsDialog } from './components/SettingsDialog';
export { UsageDialog } from './components/UsageDialog';
