/*
 * Holds the page-side script that gives pages an invoke function for commands and a listen
 * function for events. invoke wraps arguments in a JSON message and posts it. An ArrayBuffer or
 * typed view goes as a bytes array of numbers; anything else goes as args, with undefined becoming
 * {}. listen keeps the handler under a local number, asks the event plugin to listen with that
 * number, and resolves to an unlisten function. The shell later calls the deliver function with
 * that number.
 */
#include "shell/context.hpp"

namespace platform::shell {

// The page side of the bridge. Injected into the top frame of our own pages only, before any
// of their scripts. Messages go out through the "quarvelin" script message handler, whose
// reply is {ok, value} or {ok: false, error}; events come in as arguments of the deliver
// function the shell calls.
std::string_view bridge_script() {
  // A guard property stops a second run in the same window, and pages without the message handler
  // get nothing. A reply may be a string, which is parsed, or an object used as it is; anything
  // without ok true rejects with its error text. listen drops its local handler when registration
  // fails. deliver ignores events whose handler has been removed or whose payload is not valid
  // JSON. Both window properties are defined without writable or configurable, so page scripts
  // cannot replace them.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__QUARVELIN_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quarvelin;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  var nextHandler = 1;

  function text(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message = { cmd: cmd };
      if (args instanceof ArrayBuffer) {
        message.bytes = Array.from(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      var sent;
      try {
        sent = post(JSON.stringify(message));
      } catch (error) {
        reject(text(error));
        return;
      }
      Promise.resolve(sent).then(function (raw) {
        var reply;
        try {
          reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
        } catch (error) {
          reject(text(error));
          return;
        }
        if (reply && reply.ok === true) resolve(reply.value);
        else reject(reply && typeof reply.error === 'string' ? reply.error : text(reply));
      }, function (error) {
        reject(text(error));
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var id = nextHandler++;
    listeners.set(id, handler);
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id }).then(
      function (eventId) {
        return function unlisten() {
          listeners.delete(id);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (error) {
        listeners.delete(id);
        throw error;
      });
  }

  Object.defineProperty(window, '__QUARVELIN_SHELL_DELIVER__', {
    value: function (handler, event, id, payload) {
      var fn = listeners.get(handler);
      if (!fn) return;
      var value;
      try {
        value = JSON.parse(payload);
      } catch (error) {
        return;
      }
      fn({ event: event, id: id, payload: value });
    },
  });
  Object.defineProperty(window, '__QUARVELIN_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
  });
})();
)JS";
  // The view refers to static storage, so callers may keep it for the life of the program.
  return kScript;
}

}  // namespace platform::shell
