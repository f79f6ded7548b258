// The sending half of window.quillo. Runs in the bridge's own script world,
// the only world that can see the "quillo" message handler: page scripts
// cannot post to the core directly, and scripts of any other document (an
// error page, a frame, a page the view was led to) have no sender at all.
// The shell calls this function with the address of the app's entry page.
((entry) => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo;
  if (!handler || window.top !== window) return;
  // The document this script was injected into, checked once before any of
  // its own scripts ran.
  if (location.href.split('#')[0] !== entry) return;
  document.addEventListener('quillo-invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    event.preventDefault();
    handler.postMessage(event.detail);
  });
})
