// The page script every browser webview runs at the start of each main-frame document:
// it records console output, uncaught errors, rejected promises and fetch / XHR requests
// (80 of each at most) and defines `window.__vr_report(id)`, which posts the record as a
// PageReport through the first channel the page has.
#pragma once
#include <string_view>

namespace varnel::browser {

extern const std::string_view OBSERVABILITY_SCRIPT;

}  // namespace varnel::browser
