export interface ChatModel {
  id: string;
  provider: string;
  name: string;
  displayName: string;
}

/** The chat models the user can choose; the first is the initial choice. */
export const CHAT_MODELS: readonly ChatModel[] = [
  { id: 'gpt-4o-mini', provider: 'OpenAI', name: 'GPT-4o Mini', displayName: 'GPT-4o Mini' },
  { id: 'gpt-4o', provider: 'OpenAI', name: 'GPT-4o', displayName: 'GPT-4o' },
  { id: 'gpt-4-turbo', provider: 'OpenAI', name: 'GPT-4 Turbo', displayName: 'GPT-4 Turbo' },
];

/** The models grouped by provider, providers in the order they first appear. */
export function modelsByProvider(models: readonly ChatModel[] = CHAT_MODELS): [string, ChatModel[]][] {
  const groups = new Map<string, ChatModel[]>();
  for (const model of models) {
    const group = groups.get(model.provider) ?? [];
    group.push(model);
    groups.set(model.provider, group);
  }
  return Array.from(groups);
}

export function modelById(id: string): ChatModel | undefined {
  return CHAT_MODELS.find((model) => model.id === id);
}
