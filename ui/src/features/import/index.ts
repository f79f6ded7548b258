export { ImportSection } from './components/ImportSection';
