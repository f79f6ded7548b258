export { InstructionsSection } from './components/InstructionsSection';
export { ConversationInstructionsDialog } from './components/ConversationInstructionsDialog';
export { instructionsOf, createInstructions, instructionProblem, MAX_INSTRUCTION_CHARS } from './state/instructions';
