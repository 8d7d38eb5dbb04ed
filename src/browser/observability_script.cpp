/*
 * Holds the JavaScript that watches a page from inside. Its wrappers around console, fetch and
 * XMLHttpRequest and its two event listeners all write to one object, window.__vr_obs, which
 * __vr_report later reads and sends together with the page's address, title and visible text. It
 * has to run before the page's own scripts, since calls made earlier go unrecorded. Reporting
 * doesn't empty the lists, so a second report of the same document repeats what they still hold.
 */
#include "browser/observability_script.hpp"

namespace varnel::browser {

// The check on __vr_obs keeps a second run from wrapping the wrappers, which would record each
// call twice. Past 80 entries the oldest is dropped. Error objects give their message, because
// JSON.stringify would yield "{}". Wrappers pass the original arguments on, and a failed fetch is
// recorded with status 0 and thrown again, so the page still sees its own outcome. An XHR counts
// as ok from 200 to 399, so 304 passes, while fetch uses res.ok. If serializing fails, a short
// error payload is still sent. The script text must not contain the raw string's closing
// delimiter.
const std::string_view OBSERVABILITY_SCRIPT = R"JS((function () {
  if (window.__vr_obs) return;
  var obs = { logs: [], network: [], errors: [] };
  window.__vr_obs = obs;
  function push(list, item) {
    try {
      list.push(item);
      if (list.length > 80) list.shift();
    } catch (e) {}
  }
  function cut(s, n) { return String(s).slice(0, n); }
  function part(a) {
    if (a instanceof Error) return a.message;
    if (typeof a === 'object') {
      try { return JSON.stringify(a); } catch (e) { return String(a); }
    }
    return String(a);
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var prev = console[level];
    console[level] = function () {
      var msg = '';
      try { msg = cut(Array.prototype.map.call(arguments, part).join(' '), 500); } catch (e) { msg = ''; }
      push(obs.logs, { level: level, msg: msg });
      if (prev) {
        try { prev.apply(console, arguments); } catch (e) {}
      }
    };
  });
  window.addEventListener('error', function (ev) {
    push(obs.errors, { msg: ev.message || 'error', src: ev.filename || '', line: ev.lineno || 0 });
  });
  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason, text;
    try { text = r && r.message ? r.message : String(r); } catch (e) { text = ''; }
    push(obs.errors, { msg: 'unhandledrejection: ' + cut(text, 300) });
  });
  if (window.fetch) {
    var prevFetch = window.fetch;
    window.fetch = function (input, init) {
      var url = '', method = 'GET';
      try {
        url = input && input.url ? input.url : String(input);
        method = (init && init.method) || (input && input.method) || 'GET';
      } catch (e) {}
      url = cut(url, 200);
      return prevFetch.apply(this, arguments).then(function (res) {
        push(obs.network, { url: url, method: method, status: res.status, ok: res.ok, type: res.type });
        return res;
      }, function (err) {
        push(obs.network, { url: url, method: method, status: 0, ok: false, error: (err && err.message) || 'fetch failed' });
        throw err;
      });
    };
  }
  if (window.XMLHttpRequest) {
    var proto = XMLHttpRequest.prototype, open = proto.open, send = proto.send;
    proto.open = function (m, u) {
      try { this.__vr_m = m; this.__vr_u = u; } catch (e) {}
      return open.apply(this, arguments);
    };
    proto.send = function () {
      var xhr = this;
      try {
        xhr.addEventListener('loadend', function () {
          var status = xhr.status || 0;
          push(obs.network, { url: cut(xhr.__vr_u || '', 200), method: xhr.__vr_m || 'GET', status: status,
                              ok: status >= 200 && status < 400 });
        });
      } catch (e) {}
      return send.apply(this, arguments);
    };
  }
  window.__vr_report = function (id) {
    try {
      var dom = '';
      try { dom = cut((document.body && document.body.innerText) || '', 3000); } catch (e) { dom = ''; }
      var payload;
      try {
        payload = JSON.stringify({ url: String(location.href), title: document.title || '', logs: obs.logs,
                                   network: obs.network, errors: obs.errors, dom: dom });
      } catch (e) {
        payload = JSON.stringify({ url: String(location.href), error: 'serialize failed' });
      }
      var args = { inspectId: id, payload: payload };
      if (window.__vr_ipc && window.__vr_ipc.invoke) window.__vr_ipc.invoke('report_inspect', args);
      else if (window.__VR__ && window.__VR__.core && window.__VR__.core.invoke) window.__VR__.core.invoke('report_inspect', args);
      else if (window.ipc && window.ipc.postMessage)
        window.ipc.postMessage(JSON.stringify({ cmd: 'report_inspect', inspectId: id, payload: payload }));
    } catch (e) {}
  };
})();)JS";

}  // namespace varnel::browser
