export { RecallStrip } from './components/RecallStrip';
export { PromptViewer } from './components/PromptViewer';
export { createRecalls, chipLabel, similarityLabel } from './state/recalls';
export type { RecallsController, RecallsState } from './state/recalls';
