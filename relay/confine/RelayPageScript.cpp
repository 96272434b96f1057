#include "relay/confine/RelayPageScript.h"

#include <cstdio>

namespace {

// The script itself; "@VALUES@" is the JSON of the values. It runs before any script of the
// page, so every hook is in place before the page can use the originals.
constexpr const char* kScript = R"js((function () {
  "use strict";
  var v = @VALUES@;
  var defaults = { "http:": "80", "https:": "443", "ws:": "80", "wss:": "443" };
  function relayed(scheme, host, origin) {
    if (v.all) return true;
    if (v.origins.indexOf(origin) >= 0 || v.hosts.indexOf(host) >= 0) return true;
    for (var i = 0; i < v.sites.length; i++) {
      var s = v.sites[i];
      if (host === s || host.slice(-(s.length + 1)) === "." + s) return true;
    }
    return false;
  }
  // The relay's origin of an absolute URL's origin, or null when it stays as it is.
  function nameOf(u, socket) {
    var scheme = u.protocol;
    if (!(scheme in defaults) || u.username || u.password) return null;
    var secure = scheme === "https:" || scheme === "wss:";
    var plainScheme = secure ? "https" : "http";
    var port = u.port || defaults[scheme];
    var host = u.hostname.toLowerCase();
    // (A URL's host leaves out its scheme's own port, which a socket's shares with http's.)
    var origin = plainScheme + "://" + u.host.toLowerCase();
    var own = "." + v.id + ".localhost";
    if (host.slice(-own.length) === own) return null;  // a name of the relay's already
    if (!relayed(plainScheme, host, origin)) return null;
    var label = plainScheme + (port === (secure ? "443" : "80") ? "" : "-" + port);
    var hostPart = host;
    if (host.charAt(0) === "[") {
      hostPart = host.slice(1, -1).replace(/:/g, "-");
      label = "i6-" + label;
    }
    var name = hostPart + "." + label + "." + v.id + ".localhost";
    if (name.length > 253) return null;
    return (socket ? "ws://" : "http://") + name + (v.port === 80 ? "" : ":" + v.port);
  }
  function map(url, socket) {
    if (typeof url !== "string" && !(url instanceof URL)) return url;
    var text = String(url).trim();
    if (/^\/\//.test(text)) text = (v.secure ? "https:" : "http:") + text;  // the site's scheme
    else if (!/^(https?|wss?):\/\//i.test(text)) return url;
    var u;
    try { u = new URL(text); } catch (e) { return url; }
    var relay = nameOf(u, socket);
    if (relay === null) return url;
    return relay + u.pathname + u.search + u.hash;
  }
  function mapSrcset(text) {
    return String(text).split(",").map(function (part) {
      var m = /^(\s*)(\S+)(.*)$/.exec(part);
      return m ? m[1] + map(m[2]) + m[3] : part;
    }).join(",");
  }
  var w = window;
  if (w.fetch) {
    var fetch0 = w.fetch;
    w.fetch = function (input, init) {
      if (typeof Request !== "undefined" && input instanceof Request) {
        var mapped = map(input.url);
        if (mapped !== input.url) input = new Request(mapped, input);
      } else {
        input = map(input);
      }
      return fetch0.call(this, input, init);
    };
  }
  if (w.XMLHttpRequest) {
    var open0 = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url) {
      var args = Array.prototype.slice.call(arguments);
      args[1] = map(url);
      return open0.apply(this, args);
    };
  }
  function wrapClass(name, socket) {
    var C = w[name];
    if (!C) return;
    var Wrapped = function (url, more) {
      var args = Array.prototype.slice.call(arguments);
      args[0] = map(url, socket);
      return new (Function.prototype.bind.apply(C, [null].concat(args)))();
    };
    Wrapped.prototype = C.prototype;
    for (var k in C) { try { Wrapped[k] = C[k]; } catch (e) {} }
    ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (k) {
      if (k in C) Wrapped[k] = C[k];
    });
    w[name] = Wrapped;
  }
  wrapClass("WebSocket", true);
  wrapClass("EventSource", false);
  wrapClass("Worker", false);
  wrapClass("SharedWorker", false);
  if (navigator.sendBeacon) {
    var beacon0 = navigator.sendBeacon;
    navigator.sendBeacon = function (url, data) {
      return beacon0.call(navigator, map(url), data);
    };
  }
  var open1 = w.open;
  w.open = function (url) {
    var args = Array.prototype.slice.call(arguments);
    if (args.length > 0) args[0] = map(url);
    return open1.apply(this, args);
  };
  // The URL-carrying properties of elements, and their attributes set by name.
  var props = { src: 1, href: 1, action: 1, poster: 1, data: 1, formAction: 1 };
  var attrs = { src: 1, href: 1, action: 1, poster: 1, data: 1, formaction: 1, srcset: 2 };
  ["HTMLImageElement", "HTMLScriptElement", "HTMLLinkElement", "HTMLAnchorElement",
   "HTMLAreaElement", "HTMLIFrameElement", "HTMLFrameElement", "HTMLSourceElement",
   "HTMLMediaElement", "HTMLVideoElement", "HTMLTrackElement", "HTMLFormElement",
   "HTMLObjectElement", "HTMLEmbedElement", "HTMLInputElement", "HTMLButtonElement",
   "HTMLBaseElement"].forEach(function (cls) {
    var C = w[cls];
    if (!C) return;
    Object.keys(props).concat(["srcset"]).forEach(function (p) {
      var d = Object.getOwnPropertyDescriptor(C.prototype, p);
      if (!d || !d.set) return;
      Object.defineProperty(C.prototype, p, {
        configurable: true, enumerable: d.enumerable, get: d.get,
        set: function (value) {
          d.set.call(this, p === "srcset" ? mapSrcset(value) : map(value));
        }
      });
    });
  });
  var setAttribute0 = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    var kind = attrs[String(name).toLowerCase()];
    if (kind === 1) value = map(String(value));
    else if (kind === 2) value = mapSrcset(value);
    return setAttribute0.call(this, name, value);
  };
  // A form sent to another relayed origin: its action, when it is sent.
  function fixForm(form) {
    if (form && form.getAttribute) {
      var action = form.getAttribute("action");
      if (action !== null) {
        var mapped = map(action);
        if (mapped !== action) setAttribute0.call(form, "action", mapped);
      }
    }
  }
  w.addEventListener("submit", function (e) { fixForm(e.target); }, true);
  var submit0 = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () {
    fixForm(this);
    return submit0.call(this);
  };
})();)js";

// AText as a JSON string.
std::string JSONString(const std::string& AText) {
  std::string out = "\"";
  for (const char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      // The script element ends at "</script": no "<" of a value may come into it.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JSONList(const std::vector<std::string>& AList) {
  std::string out = "[";
  for (std::size_t i = 0; i < AList.size(); ++i) {
    out += (i > 0 ? "," : "") + JSONString(AList[i]);
  }
  return out + "]";
}

}  // namespace

std::string RelayPageScript(const TRelayPageScriptValues& AValues) {
  const std::string values =
      "{\"id\":" + JSONString(AValues.Identity) + ",\"port\":" + std::to_string(AValues.Port) +
      ",\"sites\":" + JSONList(AValues.Sites) + ",\"hosts\":" + JSONList(AValues.Hosts) +
      ",\"origins\":" + JSONList(AValues.Origins) + ",\"all\":" + (AValues.All ? "true" : "false") +
      ",\"secure\":" + (AValues.Secure ? "true" : "false") + "}";
  std::string script = kScript;
  const std::size_t at = script.find("@VALUES@");
  script.replace(at, 8, values);
  return "<script>" + script + "</script>";
}
