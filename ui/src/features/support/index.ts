export { SupportButton } from './components/SupportButton';
export { SupportDialog } from './components/SupportDialog';
