import { errorText, getInterfaceSettings, type InterfaceSettings } from '../../../lib/bridge';
import { createStore, type Store } from '../../../lib/store';
import {
  CLOSE_AFTER_SENT_MS,
  SUPPORT_TEXTS,
  failureText,
  hasRequiredFields,
  isScreenshotTooLarge,
  postSupportRequest,
  readAsDataUrl,
  webViewSystemInfo,
  type SupportRequestBody,
  type SupportType,
  type SystemInfo,
} from './support-request';

/** Where reports go, as the core's settings say; `loading` until the first answer. */
export type SupportService =
  | { status: 'loading' }
  | { status: 'ready'; endpoint: string | null; contact: string | null };

export interface SupportFormState {
  name: string;
  email: string;
  type: SupportType;
  description: string;
  screenshot: File | null;
  sending: boolean;
  sent: boolean;
  error: string | null;
  service: SupportService;
}

export const INITIAL_FORM = {
  name: '',
  email: '',
  type: 'bug',
  description: '',
  screenshot: null,
  sending: false,
  sent: false,
  error: null,
} satisfies Omit<SupportFormState, 'service'>;

export interface SupportFormDeps {
  /** Asks the dialog's owner to close it (the automatic close after acceptance). */
  close: () => void;
  loadSettings?: () => Promise<InterfaceSettings>;
  fetch?: typeof fetch;
  systemInfo?: () => SystemInfo;
  readAsDataUrl?: (file: Blob) => Promise<string>;
  log?: Pick<Console, 'log' | 'error'>;
}

export interface SupportForm {
  store: Store<SupportFormState>;
  setName(value: string): void;
  setEmail(value: string): void;
  setDescription(value: string): void;
  chooseType(type: SupportType): void;
  /** The first of the picked files; nothing happens when none was picked. */
  pickScreenshot(files: ArrayLike<File> | null | undefined): void;
  /** Asks the core where reports go, unless it has already answered. */
  loadSettings(): Promise<void>;
  /** Runs after the web view's own check of the e-mail field has passed. */
  submit(): Promise<void>;
  /** While the dialog is mounted; a detached form never closes anything. */
  attach(): void;
  detach(): void;
}

/**
 * The state of one support dialog. Each place that shows the dialog owns its
 * own form, so what is typed in one never shows in the other.
 */
export function createSupportForm(deps: SupportFormDeps): SupportForm {
  const store = createStore<SupportFormState>({ ...INITIAL_FORM, service: { status: 'loading' } });
  const loadSettings = deps.loadSettings ?? getInterfaceSettings;
  const log = deps.log ?? console;
  let pendingSettings: Promise<void> | null = null;
  let closeTimer: ReturnType<typeof setTimeout> | null = null;
  let attached = false;

  const stopCloseTimer = () => {
    if (closeTimer !== null) {
      clearTimeout(closeTimer);
      closeTimer = null;
    }
  };

  const form: SupportForm = {
    store,
    setName: (name) => store.set({ name }),
    setEmail: (email) => store.set({ email }),
    setDescription: (description) => store.set({ description }),
    chooseType: (type) => store.set({ type }),

    pickScreenshot(files) {
      const file = files && files.length > 0 ? files[0] : undefined;
      if (!file) return;
      if (isScreenshotTooLarge(file)) {
        store.set({ error: SUPPORT_TEXTS.screenshotTooLarge });
      } else {
        store.set({ screenshot: file, error: null });
      }
    },

    loadSettings() {
      if (store.get().service.status === 'ready') return Promise.resolve();
      pendingSettings ??= loadSettings().then(
        (settings) => {
          store.set({
            service: { status: 'ready', endpoint: settings.support_endpoint, contact: settings.support_contact },
          });
        },
        (failure) => {
          // Asked again at the next opening; until then nothing can be sent.
          log.error('[SUPPORT] Failed to load settings:', errorText(failure));
          pendingSettings = null;
        },
      );
      return pendingSettings;
    },

    async submit() {
      const state = store.get();
      if (state.sending || state.sent) return;
      if (!hasRequiredFields(state)) {
        store.set({ error: SUPPORT_TEXTS.fillAllFields });
        return;
      }
      store.set({ sending: true, error: null });
      try {
        await form.loadSettings();
        const service = store.get().service;
        if (service.status !== 'ready' || service.endpoint === null) {
          throw new Error(SUPPORT_TEXTS.notConfigured);
        }
        const body: SupportRequestBody = {
          name: state.name,
          email: state.email,
          type: state.type,
          description: state.description,
          screenshot: null,
          system_info: (deps.systemInfo ?? webViewSystemInfo)(),
        };
        if (state.screenshot) body.screenshot = await (deps.readAsDataUrl ?? readAsDataUrl)(state.screenshot);
        await postSupportRequest(service.endpoint, body, deps.fetch ?? ((input, init) => fetch(input, init)), log);
        store.set({ sent: true });
        if (attached) {
          stopCloseTimer();
          closeTimer = setTimeout(() => {
            closeTimer = null;
            deps.close();
            store.set(INITIAL_FORM);
          }, CLOSE_AFTER_SENT_MS);
        }
      } catch (failure) {
        log.error('[SUPPORT] Error:', failure);
        const service = store.get().service;
        store.set({ error: failureText(failure, service.status === 'ready' ? service.contact : null) });
      } finally {
        store.set({ sending: false });
      }
    },

    attach() {
      attached = true;
    },
    detach() {
      attached = false;
      stopCloseTimer();
    },
  };
  return form;
}
