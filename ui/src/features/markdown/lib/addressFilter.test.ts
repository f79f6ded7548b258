import { describe, expect, test } from 'vitest';
import { filterAddress } from './addressFilter';

describe('filterAddress', () => {
  test.each([
    // Allowed schemes, any letter case.
    ['https://example.com/a?b#c', 'https://example.com/a?b#c'],
    ['http://example.com', 'http://example.com'],
    ['HTTPS://EXAMPLE.COM', 'HTTPS://EXAMPLE.COM'],
    ['mailto:someone@example.com', 'mailto:someone@example.com'],
    ['MailTo:someone@example.com', 'MailTo:someone@example.com'],
    ['irc://irc.example.net/chan', 'irc://irc.example.net/chan'],
    ['ircs://irc.example.net/chan', 'ircs://irc.example.net/chan'],
    ['xmpp:someone@example.com', 'xmpp:someone@example.com'],
    // No scheme: relative addresses stay.
    ['', ''],
    ['docs/page.html', 'docs/page.html'],
    ['#section', '#section'],
    ['//example.com/x', '//example.com/x'],
    // A colon after the first "/", "?" or "#" is not a scheme.
    ['/path:with:colons', '/path:with:colons'],
    ['page?time=10:30', 'page?time=10:30'],
    ['#note:1', '#note:1'],
    ['a/b:c', 'a/b:c'],
    // Every other scheme becomes empty.
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    [' javascript:alert(1)', ''],
    ['java\tscript:alert(1)', ''],
    ['javascript\n:alert(1)', ''],
    ['data:text/html;base64,PHNjcmlwdD4=', ''],
    ['vbscript:msgbox(1)', ''],
    ['file:///etc/passwd', ''],
    ['tel:+123456', ''],
    ['ftp://example.com', ''],
    ['quillo://app/index.html', ''],
    ['https :x', ''],
    ['http:', 'http:'],
    // A "/" or "?" after the colon does not help a bad scheme.
    ['javascript:a/b?c#d', ''],
    ['data:image/png;base64,AAAA', ''],
  ])('%j -> %j', (address, expected) => {
    expect(filterAddress(address)).toBe(expected);
  });
});
