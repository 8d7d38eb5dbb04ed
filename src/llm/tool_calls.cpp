#include "llm/tool_calls.hpp"

#include <string>

#include "core/utf8.hpp"

namespace varnel::llm {

namespace {

const std::string* text_at(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

json new_entry() {
  return {{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}};
}

}  // namespace

void merge_tool_call_delta(json& calls, const json& delta) {
  if (!calls.is_array()) calls = json::array();
  const std::string* id = text_at(delta, "id");
  std::size_t p;
  auto idx = delta.is_object() ? delta.find("index") : delta.end();
  if (delta.is_object() && idx != delta.end() && idx->is_number_integer() &&
      (idx->is_number_unsigned() || idx->get<std::int64_t>() >= 0)) {
    auto v = idx->get<std::uint64_t>();
    if (v > kMaxToolCallIndex) return;
    p = static_cast<std::size_t>(v);
  } else if (id && !id->empty()) {
    p = calls.size();
  } else {
    p = calls.empty() ? 0 : calls.size() - 1;
  }
  if (p > kMaxToolCallIndex) return;
  while (calls.size() <= p) calls.push_back(new_entry());
  json& e = calls[p];
  if (id && !id->empty()) e["id"] = *id;
  if (const std::string* t = text_at(delta, "type"); t && !t->empty()) e["type"] = *t;
  auto fn = delta.is_object() ? delta.find("function") : delta.end();
  if (!delta.is_object() || fn == delta.end() || !fn->is_object()) return;
  json& ef = e["function"];
  if (const std::string* f = text_at(*fn, "name"); f && !f->empty()) {
    const std::string* h = text_at(ef, "name");
    if (!h || h->empty()) {
      ef["name"] = *f;
    } else if (f->size() > h->size() && f->starts_with(*h)) {
      ef["name"] = *f;
    } else if (h->find(*f) != std::string::npos) {
      // already present
    } else {
      ef["name"] = *h + *f;
    }
  }
  if (const std::string* a = text_at(*fn, "arguments")) {
    json& cur = ef["arguments"];
    if (!cur.is_string()) cur = std::string();
    cur.get_ref<std::string&>() += *a;
  }
}

json finish_tool_calls(json calls) {
  json out = json::array();
  if (!calls.is_array()) return out;
  for (auto& e : calls) {
    const std::string* name = e.is_object() && e.contains("function") ? text_at(e["function"], "name") : nullptr;
    if (!name || utf8::trim(*name).empty()) continue;
    json& args = e["function"]["arguments"];
    if (!args.is_string() || utf8::trim(args.get_ref<const std::string&>()).empty()) args = "{}";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varnel::llm
