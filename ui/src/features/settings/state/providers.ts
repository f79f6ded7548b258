import type { Provider } from '../../../lib/bridge';

export interface KeyProvider {
  /** The `provider` argument of the key commands. */
  id: Provider;
  name: string;
  /** The fixed prefix the provider's keys begin with, then three dots. */
  placeholder: string;
  /** The provider's API key page, opened in the default browser. */
  docsUrl: string;
}

export const OPENAI_KEY_PAGE = 'https://platform.openai.com/api-keys';

export const PROVIDERS: readonly KeyProvider[] = [
  { id: 'openai', name: 'OpenAI', placeholder: 'sk-...', docsUrl: OPENAI_KEY_PAGE },
];

export const APP_VERSION = '0.1.0';

export const MODEL_CHOICES = [
  { value: 'gpt-4o-mini', label: 'GPT-4o Mini (Vision ✓)' },
  { value: 'gpt-4o', label: 'GPT-4o (Vision ✓)' },
  { value: 'gpt-4-turbo', label: 'GPT-4 Turbo' },
] as const;
