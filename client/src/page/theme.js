// The colour theme: chosen at start (URL parameter, then cookie, then the system),
// switched by the theme button, remembered in the cookie `mode`.

export function getSystemTheme(win = globalThis.window) {
  return win.matchMedia && win.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function getUrlParameter(name, win = globalThis.window) {
  return new URLSearchParams(win.location.search).get(name);
}

/** The URI-decoded value of the last cookie pair with that name, or "". */
export function getCookie(name, cookieText = globalThis.document.cookie) {
  try {
    let value = '';
    for (const pair of String(cookieText).split('; ')) {
      const parts = pair.split('=');
      if (parts[0] === name) value = decodeURIComponent(parts[1] ?? '');
    }
    return value;
  } catch {
    return '';
  }
}

export function cookieText(name, value, days = 365, now = Date.now()) {
  const expires = new Date(now + days * 24 * 60 * 60 * 1000).toUTCString();
  return `${name}=${value}; expires=${expires}; path=/; SameSite=Lax`;
}

export function setCookie(name, value, days = 365, doc = globalThis.document) {
  doc.cookie = cookieText(name, value, days);
}

/** The theme the page starts with. */
export function initialTheme(urlMode, cookieMode, systemTheme) {
  if (urlMode === 'dark' || urlMode === 'light') return urlMode;
  if (cookieMode) return cookieMode;
  return systemTheme;
}

export function applyTheme(theme, silent, doc = globalThis.document) {
  const html = doc.documentElement;
  html.setAttribute('data-theme', theme);
  html.classList.toggle('dark', theme === 'dark');
  const root = doc.getElementById('quarvelin-root');
  const button = root && root.querySelector('#theme-btn');
  if (button) button.textContent = theme === 'light' ? 'Dark' : 'Light';
  if (!silent) doc.defaultView.dispatchEvent(new doc.defaultView.CustomEvent('themeChanged', { detail: { theme } }));
}

export function initializeTheme(doc = globalThis.document) {
  const win = doc.defaultView;
  applyTheme(initialTheme(getUrlParameter('mode', win), getCookie('mode', doc.cookie), getSystemTheme(win)), false, doc);
}

/** The theme button and the page-wide themeChanged event. */
export function attachThemeHandlers(doc = globalThis.document) {
  const win = doc.defaultView;
  const root = doc.getElementById('quarvelin-root');
  const button = root && root.querySelector('#theme-btn');
  if (button) {
    button.addEventListener('click', () => {
      const next = doc.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
      applyTheme(next, false, doc);
      setCookie('mode', next, 365, doc);
    });
  }
  win.addEventListener('themeChanged', (event) => {
    const theme = event.detail && event.detail.theme;
    if (theme && theme !== doc.documentElement.getAttribute('data-theme')) applyTheme(theme, true, doc);
  });
}
