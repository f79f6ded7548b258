export { MemoryPane } from './components/MemoryPane';
export { MemoryBar } from './components/MemoryBar';
