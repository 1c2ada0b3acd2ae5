// Where the engine finds the test server and its STUN responder. A page served by the
// test server itself uses relative paths and the server's own STUN port; a page that
// embeds the client elsewhere may name them with SERVER_CONFIG / STUN_CONFIG.

export const STUN_PORT = 3478;
export const PUBLIC_STUN_URL = 'stun:stun.l.google.com:19302';

function configuredBase(serverConfig) {
  const base = serverConfig && serverConfig.baseUrl;
  return typeof base === 'string' && base.length > 0 ? base : '';
}

/** The address of a server path, relative to the page unless a base is configured. */
export function getServerUrl(path, serverConfig = globalThis.SERVER_CONFIG) {
  const base = configuredBase(serverConfig);
  if (base === '') return path;
  return (base.endsWith('/') ? base.slice(0, -1) : base) + path;
}

/** The STUN server for the peer connection, or null for none. */
export function stunUrlFor(serverConfig, stunConfig, origin) {
  if (stunConfig && stunConfig.enabled === false) return null;
  if (stunConfig && typeof stunConfig.url === 'string' && stunConfig.url.length > 0) {
    return stunConfig.url;
  }
  const base = configuredBase(serverConfig) || origin;
  try {
    const url = new URL(base);
    if (url.hostname === '') throw new TypeError('no host');
    return `stun:${url.hostname}:${STUN_PORT}`;
  } catch {
    return PUBLIC_STUN_URL;
  }
}
