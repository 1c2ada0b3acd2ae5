// The error display: the engine's failures in one error dialog, the page's own minor
// failures as short-lived toasts. Every text is set as text: engine messages can quote
// the server or the browser (SDP lines among them) and must never be read as markup.

// The maker's help page, until the owner supplies a real site.
export const HELP_URL = 'http://www.halvenrook.example/faq.php';

export const ERROR_CATALOG = {
  CONNECTION_FAILED: {
    title: 'Connection Failed',
    message: 'Unable to establish WebRTC connection.',
    technicalHelp: 'WebRTC requires UDP traffic. Common ports: 3478 (STUN), 49152-65535 (media)',
  },
  CONNECTION_TIMEOUT: {
    title: 'Connection Timeout',
    message: 'Connection attempt timed out.',
    technicalHelp: 'ICE negotiation took longer than 30 seconds',
  },
  DATA_CHANNEL_ERROR: {
    title: 'Data Transfer Error',
    message: 'Lost connection during test.',
    technicalHelp: 'DataChannel failed due to network instability',
  },
};

const TOAST_MS = 3000;
const TOAST_EXIT_MS = 300;

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export class ErrorHandler {
  static mapErrorMessage(message) {
    const text = String(message).toLowerCase();
    if (text.includes('timeout')) return 'CONNECTION_TIMEOUT';
    if (text.includes('datachannel') || text.includes('data channel')) return 'DATA_CHANNEL_ERROR';
    return 'CONNECTION_FAILED';
  }

  static root(doc) {
    return doc.getElementById('quarvelin-root');
  }

  static showError(errorType, technicalDetails, onRetry, doc = globalThis.document) {
    const root = ErrorHandler.root(doc);
    if (!root) return;
    const entry = ERROR_CATALOG[errorType] || ERROR_CATALOG.CONNECTION_FAILED;
    const old = root.querySelector('#error-detail-modal');
    if (old) old.remove();

    const overlay = element(doc, 'div', 'error-modal-overlay');
    overlay.id = 'error-detail-modal';
    const card = element(doc, 'div', 'error-modal-compact');
    const header = element(doc, 'div', 'error-modal-header');
    header.append(element(doc, 'span', 'error-icon', '⚠️'), element(doc, 'h3', null, entry.title));
    card.append(header, element(doc, 'div', 'error-modal-message', entry.message));
    if (entry.technicalHelp || technicalDetails) {
      const hint = element(doc, 'div', 'error-modal-technical-hint');
      if (entry.technicalHelp) hint.append(element(doc, 'div', null, entry.technicalHelp));
      if (technicalDetails) hint.append(element(doc, 'div', 'error-detail', String(technicalDetails)));
      card.append(hint);
    }
    const actions = element(doc, 'div', 'error-modal-actions');
    if (onRetry) {
      const retry = element(doc, 'button', 'error-btn error-btn-retry', 'Retry');
      retry.addEventListener('click', () => doc.defaultView.location.reload());
      actions.append(retry);
    }
    const learn = element(doc, 'a', 'error-btn error-btn-learn', 'Learn More');
    learn.href = `${HELP_URL}#${errorType}`;
    learn.target = '_blank';
    learn.rel = 'noopener';
    actions.append(learn);
    card.append(actions);
    overlay.append(card);
    root.append(overlay);
  }

  static showToast(message, type = 'info', doc = globalThis.document) {
    const root = ErrorHandler.root(doc);
    if (!root) return;
    const toast = element(doc, 'div', `error-toast error-toast-${type}`, String(message));
    root.append(toast);
    setTimeout(() => {
      toast.classList.add('fade-out');
      setTimeout(() => toast.remove(), TOAST_EXIT_MS);
    }, TOAST_MS);
  }
}
