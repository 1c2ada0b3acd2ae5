// The colour theme a page starts with: the URL parameter `mode`, else the first `mode`
// cookie, else the system preference. Shared by the head script and the page program.

/** The value of the first cookie pair named `mode` (spaces around name and "=" allowed). */
export function readModeCookie(cookieText) {
  if (typeof cookieText !== 'string') return null;
  for (const pair of cookieText.split(';')) {
    const eq = pair.indexOf('=');
    if (eq < 0) continue;
    if (pair.slice(0, eq).trim() === 'mode') return pair.slice(eq + 1).trim();
  }
  return null;
}

/** "dark" or "light". */
export function chooseTheme(urlMode, cookieText, prefersDark) {
  const system = prefersDark ? 'dark' : 'light';
  const wanted = urlMode === null || urlMode === undefined || urlMode === '' ? readModeCookie(cookieText) : urlMode;
  return wanted === 'dark' || wanted === 'light' ? wanted : system;
}
