// The one rule for every link and image address in drawn Markdown and HTML.
//
// An address is kept when it is relative (no scheme) or when its scheme is
// one of a few that cannot run code or load data into the page. Anything
// else becomes empty, which also covers every spelling trick
// (" javascript:", "JAVA\tSCRIPT:", entities already decoded by the parser):
// the scheme text must equal an allowed name exactly, letter case aside.
const allowedSchemes = new Set(['http', 'https', 'irc', 'ircs', 'mailto', 'xmpp']);

export function filterAddress(address: string): string {
  const colon = address.indexOf(':');
  if (colon === -1) return address;

  // A colon after the first "/", "?" or "#" belongs to a path, query or
  // fragment of a relative address, not to a scheme.
  for (const separator of ['/', '?', '#']) {
    const at = address.indexOf(separator);
    if (at !== -1 && at < colon) return address;
  }

  return allowedSchemes.has(address.slice(0, colon).toLowerCase()) ? address : '';
}
