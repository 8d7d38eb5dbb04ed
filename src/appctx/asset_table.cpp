/*
 * Serves the compiled-in front end and works out the script hashes for its page policy.
 * frontend_descriptor gathers the embedded files and hashes the shell's inline scripts into a
 * table; get then finds a file by path and decompresses it anew for each call. script_hashes
 * supplies the list that page_security_policy adds to the script sources.
 */
#include "appctx/asset_table.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include "appctx/embedded_files.hpp"
#include "core/base64.hpp"

namespace varnel::appctx {

// The index is built from files_, since the parameter has been moved from. Its keys are views of
// the path text, which must outlive the table. If a path occurs twice, the first file keeps it.
EmbeddedAssetTable::EmbeddedAssetTable(std::vector<EmbeddedFile> files, std::vector<std::string> common_hashes,
                                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : files_(std::move(files)), common_(std::move(common_hashes)), pages_(std::move(page_hashes)) {
  for (std::size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].path, i);
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress(files_[it->second].compressed);
}

std::vector<std::string> EmbeddedAssetTable::script_hashes(std::string_view page) const {
  std::vector<std::string> out = common_;
  // A page without an entry still gets the common hashes.
  if (auto it = pages_.find(page); it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const std::uint8_t* in = data.data();
  std::size_t avail_in = data.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[16384];
  // A full buffer sends the loop round again: 40000 bytes of output take rounds of 16384, 16384
  // and 7232. Empty or truncated input ends the loop asking for more input, which the check below
  // turns into no result.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream's end mean the data is not one stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// Through the library the bridge token already loaded: the first use of the other one
// reads its configuration, a cost start-up would pay for two hashes.
std::string script_hash(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The explicit length matters because the raw digest may contain zero bytes.
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

// Copies the policy directive by directive, split at "; ", and appends the hashes to the
// script-src one; a policy without that directive comes back unchanged. Browsers that support
// hashes ignore 'unsafe-inline' in a directive that has one, so an inline script whose hash is not
// listed will not run.
std::string page_security_policy(std::string_view csp, const std::vector<std::string>& script_hashes) {
  std::string out;
  std::string_view rest = csp;
  while (!rest.empty()) {
    auto end = rest.find("; ");
    std::string_view directive = rest.substr(0, end);
    if (!out.empty()) out += "; ";
    out += directive;
    if (directive.starts_with("script-src"))
      for (const auto& h : script_hashes) out += " " + h;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  return out;
}

// A hash covers the exact bytes of a script, so the text a page carries must match these literals
// to the character. The array is static, which keeps the returned span valid.
std::span<const std::string_view> shell_inline_scripts() {
  static constexpr std::string_view kScripts[] = {
      "window.__VARNEL_IPC__=Object.freeze({invoke:(c,a)=>fetch('/ipc/'+encodeURIComponent(c),{method:'POST',"
      "headers:{'Content-Type':'application/json','Authorization':'Bearer '+sessionStorage.getItem('varnel-token')},"
      "body:JSON.stringify(a||{})}).then(r=>r.json()).then(r=>'error' in r?Promise.reject(r.error):r.ok)});",
      "window.__VARNEL_EVENTS__=(()=>{const l=new Map();const s=new WebSocket('ws://'+location.host+'/events');"
      "s.onmessage=m=>{const e=JSON.parse(m.data);(l.get(e.event)||[]).forEach(f=>f(e.payload))};"
      "return Object.freeze({listen:(n,f)=>{l.set(n,[...(l.get(n)||[]),f])}})})();",
  };
  return kScripts;
}

EmbeddedAssetTable frontend_descriptor() {
  std::vector<EmbeddedFile> files;
  for (const auto& f : generated::embedded_files()) files.push_back(f);
  std::vector<std::string> common;
  for (auto s : shell_inline_scripts()) common.push_back(script_hash(s));
  std::map<std::string, std::vector<std::string>, std::less<>> pages;
  // The index page has no hashes of its own, so it gets just the two common ones.
  pages["/index.html"] = {};
  return EmbeddedAssetTable(std::move(files), std::move(common), std::move(pages));
}

}  // namespace varnel::appctx
