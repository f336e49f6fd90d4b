// Runs in the dashboard's main frame before the page's own scripts: marks
// the page as shown in the desktop window, lets the page's sidebar show the
// window through, and reports two things to the window: whether the pointer
// is over a place that drags the window, and the theme the page uses.
(() => {
  const post = (name, body) => {
    try {
      window.webkit.messageHandlers[name].postMessage(body);
    } catch (e) {
      // Outside the app there is no handler; the page works the same.
    }
  };

  const NO_DRAG =
    'button,a,input,textarea,select,label,summary,[role=button],[role=radio],[role=switch],' +
    '[role=slider],[role=tab],[role=checkbox],[contenteditable],[data-no-drag]';
  const dragsAt = (target, y) => {
    if (!(target instanceof Element) || target.closest(NO_DRAG)) return false;
    if (target.closest('header')) return true;
    return target.closest('aside') !== null && y < 40;
  };

  const reportTheme = () => {
    let theme = null;
    try {
      theme = localStorage.getItem('hv-theme');
    } catch (e) {
      theme = null;
    }
    post('theme', theme ? theme : 'system');
  };

  const start = (root) => {
    root.classList.add('desktop-app');

    const style = document.createElement('style');
    style.textContent = [
      'html.desktop-app, html.desktop-app body, html.desktop-app #root { background: transparent !important; }',
      'html.desktop-app aside { background: transparent !important; backdrop-filter: none !important; ' +
        '-webkit-backdrop-filter: none !important; }',
      'html.desktop-app aside > div:first-child { padding-top: 44px !important; }',
      'html.desktop-app main { background: var(--canvas); min-height: 100vh; }',
      'html.desktop-app aside, html.desktop-app header, html.desktop-app button, html.desktop-app [role=radio] ' +
        '{ -webkit-user-select: none; user-select: none; cursor: default; }',
    ].join('\n');
    (document.head || root).appendChild(style);

    let dragging = false;
    document.addEventListener(
      'mousemove',
      (e) => {
        const now = dragsAt(e.target, e.clientY);
        if (now !== dragging) {
          dragging = now;
          post('drag', now);
        }
      },
      { capture: true, passive: true },
    );
    root.addEventListener('mouseleave', () => {
      if (dragging) {
        dragging = false;
        post('drag', false);
      }
    });

    document.addEventListener('DOMContentLoaded', reportTheme);
    // Only a real change of the class: setting it to what it was is no news.
    new MutationObserver((records) => {
      if (records.some((r) => r.oldValue !== root.getAttribute('class'))) reportTheme();
    }).observe(root, { attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  };

  // WebKit has the document element at document start; an engine that
  // does not yet gets the script as soon as it appears.
  if (document.documentElement) {
    start(document.documentElement);
  } else {
    new MutationObserver((_, observer) => {
      if (!document.documentElement) return;
      observer.disconnect();
      start(document.documentElement);
    }).observe(document, { childList: true });
  }
})();
