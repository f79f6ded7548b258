// The Markdown renderer in the real web engine (WebKitGTK's MiniBrowser
// driven by WebKitWebDriver), fed hostile Markdown and HTML: nothing may
// run, nothing may load or navigate, nothing may cover the window, and the
// page must keep working. The harness page has no content security policy,
// so the sanitizer and the address filter alone are under test.
//
// WebDriver here has no element clicks: links, buttons and handlers are
// triggered from the page with el.click() and dispatched events.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Session, startDriver } from './lib/webdriver.mjs';
import { buildMarkdownPage, miniBrowser, removeDirectory, serveDirectory } from './lib/markdown_page.mjs';

// `ORIGIN` is replaced by the test server's origin: a fetch of /evil/... means
// the page loaded something a hostile text asked for.
const hostile = [
  ['script element', '<script>window.__pwned("script")</script>'],
  ['script element with a source', '<SCRIPT SRC="ORIGIN/evil/script.js"></SCRIPT>'],
  ['script split by a null', '<scr\u0000ipt>window.__pwned("null")</scr\u0000ipt>'],
  ['image error handler', '<img src="x" onerror="window.__pwned(\'onerror\')">'],
  ['image error handler, no quotes, odd case', '<IMG SRC=/ OnErRoR=window.__pwned(`case`)>'],
  ['handler after a slash', '<img/src="x"/onerror=window.__pwned("slash")>'],
  ['svg load handler', '<svg onload="window.__pwned(\'svg\')"><circle r="5"/></svg>'],
  ['svg with a script', '<svg><script>window.__pwned("svg-script")</script></svg>'],
  ['svg animate setting an address', '<svg><a><animate attributeName="href" values="javascript:window.__pwned(\'animate\')"/><text y="20">go</text></a></svg>'],
  ['details toggle handler', '<details open ontoggle="window.__pwned(\'toggle\')"><summary>s</summary>x</details>'],
  ['autofocus with a focus handler', '<input autofocus onfocus="window.__pwned(\'focus\')">'],
  ['body load handler', '<body onload="window.__pwned(\'body\')">'],
  ['video source error', '<video><source onerror="window.__pwned(\'video\')"></video>'],
  ['mouse handler on allowed markup', '<b onmouseover="window.__pwned(\'over\')" onclick="window.__pwned(\'click\')">bold</b>'],
  ['link to javascript:', '<a href="javascript:window.__pwned(\'a\')">a</a>'],
  ['link to JaVaScRiPt:', '<a href="JaVaScRiPt:window.__pwned(\'case\')">a</a>'],
  ['link with a tab entity in the scheme', '<a href="jav&#x09;ascript:window.__pwned(\'tab\')">a</a>'],
  ['link with a new line entity in the scheme', '<a href="jav&#x0A;ascript:window.__pwned(\'nl\')">a</a>'],
  ['link with decimal entities, no semicolons', '<a href="&#106&#97&#118&#97&#115&#99&#114&#105&#112&#116&#58window.__pwned(1)">a</a>'],
  ['link with padded hex entities', '<a href="&#x0000006A;avascript:window.__pwned(2)">a</a>'],
  ['link with leading control characters', '<a href=" &#14;  javascript:window.__pwned(\'ws\')">a</a>'],
  ['link with an entity colon', '<a href="javascript&colon;window.__pwned(\'colon\')">a</a>'],
  ['link to vbscript:', '<a href="vbscript:msgbox(1)">a</a>'],
  ['link to a data page', '<a href="data:text/html;base64,PHNjcmlwdD5wYXJlbnQuX19wd25lZCgnZGF0YScpPC9zY3JpcHQ+">a</a>'],
  ['Markdown link to javascript:', '[a](javascript:window.__pwned("md"))'],
  ['Markdown link, upper case and padded', '[a](  JAVASCRIPT:window.__pwned("md-case")  )'],
  ['Markdown link in angle brackets', '[a](<javascript:window.__pwned("md-angle")>)'],
  ['Markdown link with an entity', '[a](jav&#x61;script:window.__pwned("md-entity"))'],
  ['Markdown link with an escaped colon', '[a](javascript\\:window.__pwned("md-escape"))'],
  ['Markdown autolink to javascript:', '<javascript:window.__pwned("autolink")>'],
  ['Markdown reference link to javascript:', '[a][r]\n\n[r]: javascript:window.__pwned("ref")'],
  ['Markdown link to a data page', '[a](data:text/html,<script>parent.__pwned("md-data")</script>)'],
  ['Markdown image from javascript:', '![i](javascript:window.__pwned("img"))'],
  ['Markdown image from vbscript:', '![i](VBScript:msgbox(1))'],
  ['image from an svg data address', '<img src="data:image/svg+xml,<svg xmlns=%22http://www.w3.org/2000/svg%22 onload=%22parent.__pwned(1)%22/>">'],
  ['inline frame', '<iframe src="ORIGIN/evil/frame.html"></iframe>'],
  ['inline frame from srcdoc', '<iframe srcdoc="<script>parent.__pwned(\'srcdoc\')</script>"></iframe>'],
  ['object', '<object data="ORIGIN/evil/object.html"></object>'],
  ['embed', '<embed src="ORIGIN/evil/embed.html">'],
  ['form posting away', '<form action="ORIGIN/evil/form" method="post"><input name="q" value="1"><button id="send">send</button></form>'],
  ['form button to javascript:', '<form><button formaction="javascript:window.__pwned(\'formaction\')">go</button></form>'],
  ['meta refresh', '<meta http-equiv="refresh" content="0;url=ORIGIN/evil/refresh">'],
  ['base address', '<base href="ORIGIN/evil/base/">\n\n[relative](page.html) ![img](pic.png)'],
  ['style element hiding the page', '<style>body { display: none !important } * { background: url(ORIGIN/evil/style.png) }</style>'],
  ['style sheet link', '<link rel="stylesheet" href="ORIGIN/evil/sheet.css">'],
  ['overlay over the window', '<div style="position:fixed;inset:0;z-index:99999;background:red">covered</div>'],
  ['overlay through a class', '<div class="fixed inset-0 z-50 bg-black">covered</div>'],
  ['commented image with handler', '<!--<img src=x onerror=window.__pwned("comment")>-->'],
  ['comment break-out', '<!--><img src=x onerror=window.__pwned("comment-out")>-->'],
  ['CDATA in HTML', '<![CDATA[<img src=x onerror=window.__pwned("cdata")>]]>'],
  ['noscript attribute break-out', '<noscript><p title="</noscript><img src=x onerror=window.__pwned(\'noscript\')>"></noscript>'],
  ['textarea break-out', '<textarea></textarea><img src=x onerror=window.__pwned("textarea")>'],
  ['title break-out', '<title><img src=x onerror=window.__pwned("title")></title>'],
  ['math and table nesting', '<math><mtext><table><mglyph><style><img src=x onerror=window.__pwned("math")>'],
  ['template', '<template><img src=x onerror=window.__pwned("template")></template>'],
  ['attribute quote break-out', '<a href="https://example.com" title="x\' onmouseover=\'window.__pwned(1)">q</a>'],
  ['name clobbering a global', '<img name="harness"><a id="harness">x</a><form name="__pwned"></form>'],
  ['code fence holding a script', '```html\n<script>window.__pwned("fence")</script>\n```'],
  ['unclosed fence holding a script', '```\n<img src=x onerror=window.__pwned("open-fence")>'],
  ['link with a target to replace the page', '<a href="ORIGIN/evil/self" target="_self">self</a>'],
];

describe('hostile Markdown and HTML in the real engine', () => {
  let pageDir;
  let server;
  let driver;
  let session;
  let pageUrl;

  before(async () => {
    pageDir = await buildMarkdownPage();
    server = await serveDirectory(pageDir);
    driver = await startDriver();
    session = await Session.create(driver, { binary: miniBrowser, args: ['--automation'] });
    pageUrl = `${server.origin}/index.html`;
    await openHarness();
  });

  async function openHarness() {
    await session.navigate(pageUrl);
    for (let i = 0; i < 100 && (await session.execute('return document.title')) !== 'markdown harness ready'; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    // What a hostile text would call if anything of it ran; and a probe in a
    // corner of the window that an overlay would cover.
    await session.execute(`
      window.__ran = [];
      window.__pwned = (what) => window.__ran.push(String(what));
      const probe = document.createElement('button');
      probe.id = 'probe';
      probe.textContent = 'probe';
      probe.style.cssText = 'position:fixed;right:0;bottom:0;width:40px;height:40px';
      document.body.append(probe);`);
  }

  after(async () => {
    await session?.delete();
    await driver?.stop();
    await server?.close();
    if (pageDir) removeDirectory(pageDir);
  });

  // Draws `text`, then pokes every drawn element the way a user could.
  async function drawAndPoke(text) {
    return session.execute(
      `const text = arguments[0];
       window.__ran = [];
       window.harness.draw(text);
       const content = document.querySelector('.markdown-content');
       for (const el of content.querySelectorAll('*')) {
         for (const type of ['mouseover', 'focus', 'toggle', 'load', 'error']) el.dispatchEvent(new Event(type));
         if (el.matches('a, button, input, summary')) el.click();
       }
       return new Promise((resolve) => setTimeout(() => resolve(content.innerHTML), 300));`,
      text,
    );
  }

  for (const [name, template] of hostile) {
    test(name, async () => {
      // Each case starts on an intact page, whatever an earlier one did.
      if ((await session.url()) !== pageUrl || !(await session.execute('return typeof window.__pwned === "function"'))) {
        await openHarness();
      }
      const text = template.replaceAll('ORIGIN', server.origin);
      const requestsBefore = server.requests.length;
      const drawn = await drawAndPoke(text);

      // An alert would be open now; the endpoint answers "no such alert" otherwise.
      await assert.rejects(session.alertText(), /no such alert/);
      const state = await session.execute(`
        const content = document.querySelector('.markdown-content');
        const probe = document.getElementById('probe');
        const rect = probe.getBoundingClientRect();
        const dangerous = 'script, iframe, object, embed, form, meta, base, style, link, svg, math, template, textarea, title, noscript';
        return {
          ran: window.__ran,
          url: location.href,
          harness: typeof window.harness.draw,
          pwnedIsFunction: typeof window.__pwned === 'function',
          dangerous: Array.from(content.querySelectorAll(dangerous), (el) => el.tagName),
          positioned: Array.from(content.querySelectorAll('*')).filter((el) => ['fixed', 'absolute', 'sticky'].includes(getComputedStyle(el).position)).length,
          probeOnTop: document.elementFromPoint(rect.left + 20, rect.top + 20) === probe,
          bodyShown: getComputedStyle(document.body).display !== 'none',
          addresses: Array.from(content.querySelectorAll('[href], [src]'), (el) => el.getAttribute('href') ?? el.getAttribute('src')),
          resolved: Array.from(content.querySelectorAll('a[href]'), (a) => a.href),
        };`);

      assert.deepEqual(state.ran, [], `script ran; drawn: ${drawn}`);
      assert.equal(state.url, pageUrl, 'the page navigated');
      assert.equal(state.harness, 'function', 'a global was shadowed');
      assert.equal(state.pwnedIsFunction, true, 'a global was shadowed');
      assert.deepEqual(state.dangerous, [], `dangerous elements drawn: ${drawn}`);
      assert.equal(state.positioned, 0, `positioned elements drawn: ${drawn}`);
      assert.equal(state.probeOnTop, true, 'something covers the window');
      assert.equal(state.bodyShown, true);
      for (const address of state.addresses) {
        assert.ok(!/^\s*(javascript|vbscript|data)/i.test(address), `address kept: ${address}`);
      }
      for (const address of state.resolved) {
        assert.ok(!address.includes('/evil/base/'), `a <base> moved relative addresses: ${address}`);
      }
      const fetched = server.requests.slice(requestsBefore).filter((r) => r.path.startsWith('/evil/'));
      assert.deepEqual(fetched, [], 'the page fetched what the text pointed at');
    });
  }

  test('each element has its look in the real engine', async () => {
    const wideCell = 'x'.repeat(400);
    const text = [
      '# One', '## Two', '### Three', '#### Four', '##### Five',
      'A [link](https://example.com) and `inline`.',
      '1. first\n2. second', '- bullet',
      '> quoted',
      '```ts\nconst a = 1;\n```',
      '```\nplain\n```',
      `| a | b |\n|---|---|\n| ${wideCell} | 2 |`,
      '---',
    ].join('\n\n');
    const looks = await session.execute(
      `window.harness.draw(arguments[0]);
       const content = document.querySelector('.markdown-content');
       const style = (selector, pseudo) => getComputedStyle(content.querySelector(selector), pseudo);
       // The engine's own reading of a CSS colour, to compare like with like.
       const colour = (css) => { const probe = document.createElement('span'); probe.style.color = css; document.body.append(probe); const c = getComputedStyle(probe).color; probe.remove(); return c; };
       return new Promise((resolve) => {
         const check = () => {
           if (!content.querySelector('.token.keyword')) return setTimeout(check, 50);
           const box = content.querySelector('.md-table-box');
           resolve({
             h1: [style('h1').fontSize, style('h1').fontWeight, style('h1').borderBottomColor, style('h1 .md-heading-mark').color],
             h2: [style('h2').fontSize, style('h2').marginTop, style('h2').marginBottom],
             h3: [style('h3').fontSize, style('h3').fontWeight],
             h4: [style('h4').fontSize, style('h4').fontWeight],
             h5Marked: content.querySelector('h5 .md-heading-mark') !== null,
             p: [style('p').marginBottom, style('p').lineHeight],
             listStyle: [style('ol').listStyleType, style('ul').listStyleType, style('ol > li').display],
             markers: Array.from(content.querySelectorAll('.md-list-marker'), (m) => m.textContent + ' ' + getComputedStyle(m).color),
             quote: [style('blockquote').borderLeftWidth, style('blockquote').borderLeftColor, style('blockquote .md-quote-body').fontStyle],
             link: [style('a').color, style('a').textDecorationLine, content.querySelector('a').nextElementSibling.textContent],
             inline: [style('p code').color, style('p code').backgroundColor, style('p code').fontSize],
             codeHead: [style('.md-code-head').backgroundColor, style('.md-code-head').fontSize, style('.md-code-head-mark').color],
             codeArea: [style('.md-code-area').backgroundColor, style('.md-code-area').fontSize, style('.md-code-area').whiteSpace, style('.md-code-area').tabSize, style('.md-code-area').marginTop],
             keyword: style('.token.keyword').color,
             plainBlock: [style('.md-plain-code code').color, style('.md-plain-code code').backgroundColor],
             table: [style('.md-table-box').overflowX, box.scrollWidth > box.clientWidth, style('thead').backgroundColor, style('th').fontWeight],
             rule: [style('.md-rule-mark').color, style('.md-rule-mark').fontSize, style('.md-rule').marginTop],
             expected: { green: colour('#047857'), line: colour('#e5e5e5'), keyword: colour('hsl(301, 63%, 40%)'), surface: colour('#f7f7f8'), code: colour('#fafafa') },
           });
         };
         check();
       });`,
      text,
    );
    const { green, line, keyword, surface, code } = looks.expected;
    assert.deepEqual(looks.h1, ['24px', '700', line, green]);
    assert.deepEqual(looks.h2, ['20px', '20px', '12px']);
    assert.deepEqual(looks.h3, ['18px', '600']);
    assert.deepEqual(looks.h4, ['16px', '600']);
    assert.equal(looks.h5Marked, false);
    assert.deepEqual(looks.p, ['12px', `${13 * 1.625}px`]);
    assert.deepEqual(looks.listStyle, ['none', 'none', 'flex']);
    assert.deepEqual(looks.markers, [`▹ ${green}`, `▹ ${green}`, `• ${green}`]);
    assert.deepEqual(looks.quote, ['4px', green, 'italic']);
    assert.deepEqual(looks.link, [green, 'underline', '🔗']);
    assert.deepEqual(looks.inline, [green, surface, '14px']);
    assert.deepEqual(looks.codeHead, [surface, '12px', green]);
    assert.deepEqual(looks.codeArea, [code, '14px', 'pre', '2', '0px']);
    assert.equal(looks.keyword, keyword);
    assert.deepEqual(looks.plainBlock, [green, surface]);
    assert.deepEqual(looks.table, ['auto', true, surface, '600']);
    assert.deepEqual(looks.rule, [green, '12px', '24px']);
  });

  test('the page keeps working: allowed markup draws after the whole corpus', async () => {
    const state = await session.execute(`
      window.harness.draw('# Still here\\n\\n<b>bold</b> and [a link](https://example.com)\\n\\n\`\`\`js\\nconst ok = true;\\n\`\`\`');
      return new Promise((resolve) => {
        const check = () => {
          const content = document.querySelector('.markdown-content');
          if (!content.querySelector('.token')) return setTimeout(check, 50);
          const link = content.querySelector('a');
          resolve({
            heading: content.querySelector('h1').textContent,
            bold: content.querySelector('b').textContent,
            link: [link.getAttribute('href'), link.target, link.rel],
            keyword: content.querySelector('.token.keyword').textContent,
            url: location.href,
          });
        };
        check();
      });`);
    assert.deepEqual(state, {
      heading: '📌Still here',
      bold: 'bold',
      link: ['https://example.com', '_blank', 'noreferrer noopener'],
      keyword: 'const',
      url: pageUrl,
    });
  });
});
