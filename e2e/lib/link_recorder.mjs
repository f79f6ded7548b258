// A default handler for web, mail and phone links that only writes down what
// it was asked to open, one address a line. Point the app at it with
// XDG_DATA_HOME=dataHome and XDG_CONFIG_HOME=configHome.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function installLinkRecorder(dataHome, configHome) {
  const opened = join(dataHome, 'opened.txt');
  const script = join(dataHome, 'record-link.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  writeFileSync(
    join(dataHome, 'applications', 'link-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${script} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/ftp;\n',
  );
  mkdirSync(configHome, { recursive: true });
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    '[Default Applications]\n' +
      ['http', 'https', 'mailto', 'tel', 'ftp'].map((s) => `x-scheme-handler/${s}=link-recorder.desktop`).join('\n') +
      '\n',
  );
  return opened;
}

// The addresses recorded so far.
export function recordedLinks(opened) {
  return existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [];
}
