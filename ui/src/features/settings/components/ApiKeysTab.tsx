import { ExternalLink, Info } from 'lucide-react';
import { useEffect, useState } from 'react';
import { getInterfaceSettings } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { PROVIDERS } from '../state/providers';
import type { SettingsController } from '../state/settings-controller';
import { TabHeading } from './TabHeading';

/** The key page the core was configured with; the built-in address until it answers or when it fails. */
function useConfiguredKeyPage(): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    getInterfaceSettings().then(
      (settings) => {
        if (current && typeof settings?.key_page_url === 'string') setUrl(settings.key_page_url);
      },
      (failure) => console.error('Failed to load interface settings:', failure),
    );
    return () => {
      current = false;
    };
  }, []);
  return url;
}

export function ApiKeysTab({ controller }: { controller: SettingsController }) {
  const keys = useStoreValue(controller.state, (s) => s.keys);
  const keyError = useStoreValue(controller.state, (s) => s.keyError);
  const configuredKeyPage = useConfiguredKeyPage();
  return (
    <div className="space-y-4">
      <TabHeading title="API Keys" line="Configure API keys for AI providers" />
      {PROVIDERS.map((provider) => {
        const inputId = `api-key-${provider.id}`;
        return (
          <div key={provider.id} className="space-y-2">
            <div className="flex items-center justify-between">
              <label htmlFor={inputId} className="text-xs font-medium text-subtle">
                {provider.name}
              </label>
              {/* A new-window link: the shell opens it in the default browser. */}
              <a
                href={provider.id === 'openai' && configuredKeyPage ? configuredKeyPage : provider.docsUrl}
                target="_blank"
                rel="noopener noreferrer"
                className="flex items-center gap-1 rounded-sm text-xs text-faint transition-colors hover:text-subtle focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
              >
                Get Key
                <ExternalLink aria-hidden="true" className="h-3 w-3" />
              </a>
            </div>
            <input
              id={inputId}
              type="password"
              autoComplete="off"
              spellCheck={false}
              value={keys[provider.id] ?? ''}
              placeholder={provider.placeholder}
              onChange={(event) => controller.editKey(provider.id, event.target.value)}
              aria-invalid={keyError !== null}
              aria-describedby={keyError !== null ? 'api-key-error' : undefined}
              className="h-9 w-full rounded-md border border-line bg-panel px-3 font-mono text-sm text-ink placeholder:text-faint focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2"
            />
          </div>
        );
      })}
      {keyError !== null && (
        <p
          id="api-key-error"
          role="alert"
          className="rounded-md border border-danger/20 bg-danger/5 px-3 py-2 text-xs leading-relaxed text-danger-light"
        >
          {keyError}
        </p>
      )}
      <KeyHelp />
    </div>
  );
}

function KeyHelp() {
  return (
    <div className="rounded-lg border border-brand/20 bg-gradient-to-br from-settings-help-tint to-surface p-4">
      <div className="flex items-start gap-3">
        <span className="flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-brand/20">
          <Info aria-hidden="true" className="h-3 w-3 text-brand" />
        </span>
        <div className="min-w-0">
          <p className="mb-2 text-xs font-semibold text-ink">How to get your OpenAI API Key:</p>
          <ol className="list-inside list-decimal space-y-1.5 text-xs leading-relaxed text-subtle">
            <li>Click &quot;Get Key&quot; above to visit OpenAI&apos;s platform</li>
            <li>Sign up or log in to your account</li>
            <li>Go to API Keys section and create a new key</li>
            <li>
              <span className="font-semibold text-brand">Important:</span> Add at least{' '}
              <span className="font-semibold">$5 credit</span> to activate your API
            </li>
            <li>Copy your key and paste it above</li>
          </ol>
          <p className="mt-2 border-t border-brand/10 pt-2 text-xs text-faint">
            🔒 Keys are stored locally and encrypted. Never shared with anyone.
          </p>
        </div>
      </div>
    </div>
  );
}
