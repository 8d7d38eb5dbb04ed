/*
 * Judges whether a website's entry page is ready for checkout. Both routes, a workspace folder and
 * a zip, end in check_page, which looks only at the page's text. They differ in how a product
 * comes to be expected: the workspace's product list decides for a folder, the page's own wording
 * for an archive. A failed Result means no page could be judged; faults of the page itself are
 * listed in WebsiteCheck.
 */
#include "publish/validate.hpp"

#include <algorithm>
#include <limits>

#include "assets/zip.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "publish/commerce.hpp"
#include "publish/files.hpp"
#include "publish/pattern.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckedPlaceholders[] = {"prod_REPLACE_ME", "YOUR_PRODUCT_ID", "PRODUCT_ID_REPLACE_ME"};

// Placeholders match in exact case, the words in lower case. "TMCommerce.checkout" therefore
// expects a product, while a page with only TMCommerce.init and none of the other words does not.
bool expects_product_in_archive(std::string_view page) {
  for (auto ph : kCheckedPlaceholders)
    if (contains_text(page, ph)) return true;
  // A footer's "all rights reserved" counts too: the word alone is the test.
  return contains_any(ascii_lower(page), {"reserve", "checkout.redirect", "tmcommerce.checkout"});
}

Result<WebsiteCheck> validate_workspace(const fs::path& ws, std::string_view api_base) {
  if (!is_folder_at(ws)) return fail("Workspace not found");
  // A link among the pages or their folders is refused before the hooks touch anything.
  VR_CHECK(website_entry_pages(ws));
  (void)ensure_commerce_hooks(ws, api_base);
  // The pages are listed again after the hook pass. That pass's own result is dropped, so a hook
  // still absent shows up as an error of check_page.
  VR_TRY(pages, website_entry_pages(ws));
  if (pages.empty()) return fail("No index.html in workspace");
  VR_TRY(page, read_entry_page(pages.front()));
  VR_TRY(products, read_cobuild_products(ws));
  return check_page(page, !products.empty());
}

Result<WebsiteCheck> validate_archive(const fs::path& zip_path) {
  auto bytes = read_bytes(zip_path);
  if (!bytes) return fail("Read zip: " + bytes.error());
  auto reader = assets::zip::Reader::open_bytes(*bytes);
  if (!reader) return fail("Invalid zip: " + reader.error());
  for (const auto& e : reader->entries()) {
    // Checked before the name, so an entry that can't be opened fails the archive if it stands
    // ahead of the page; later entries aren't looked at.
    VR_CHECK(assets::zip::openable(e));
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // The first match in archive order is judged: "site/index.html" wins over a later
    // "index.html". The slash keeps "myindex.html" out.
    if (name != "index.html" && !name.ends_with("/index.html")) continue;
    auto page = reader->read_to_string(e, std::numeric_limits<std::size_t>::max(), "");
    if (!page) return fail("Read index.html in zip: " + page.error());
    if (!utf8::valid(*page)) return fail("Read index.html in zip: stream did not contain valid UTF-8");
    return check_page(*page, expects_product_in_archive(*page));
  }
  return fail("index.html not found in zip");
}

}  // namespace

std::vector<std::string> extract_product_ids(std::string_view page) {
  static const Pattern member(R"((?i)(?:productId|product_id)\s*:\s*['"]([a-zA-Z0-9_-]+)['"])");
  static const Pattern attribute(R"(data-product-id\s*=\s*['"]([a-zA-Z0-9_-]+)['"])");
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    // YOUR_PRODUCT_ID lacks this word, so the member pass compares it whole.
    if (contains_text(id, "REPLACE")) return;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  };
  // Members come before attributes whatever their place in the page, and a repeated ID keeps its
  // first position.
  for (const Match& m : member.all(page))
    if (m.groups[0] && *m.groups[0] != "YOUR_PRODUCT_ID") add(*m.groups[0]);
  for (const Match& m : attribute.all(page))
    if (m.groups[0]) add(*m.groups[0]);
  return out;
}

WebsiteCheck check_page(std::string_view page, bool product_expected) {
  WebsiteCheck c;
  if (!contains_text(page, "tm-commerce")) c.errors.emplace_back("Missing tm-commerce.js script");
  if (!contains_text(page, "TMCommerce.init") && !contains_text(page, "TMCommerce.checkout"))
    c.errors.emplace_back("Missing TMCommerce.init or checkout.redirect hook");
  for (auto ph : kCheckedPlaceholders)
    if (contains_text(page, ph)) c.errors.push_back("Checkout still uses placeholder " + std::string(ph));
  c.product_ids = extract_product_ids(page);
  // A page whose only ID is prod_REPLACE_ME gets two errors when a product is expected: the
  // placeholder and the missing ID.
  if (c.product_ids.empty()) {
    if (product_expected)
      c.errors.emplace_back("No product ID bound to checkout — bind brief product_id or brand_products");
    else
      c.warnings.emplace_back("No product to bind — commerce hooks only");
  }
  c.ok = c.errors.empty();
  return c;
}

Result<WebsiteCheck> validate_website(const std::optional<std::string>& workspace_path,
                                      const std::optional<std::string>& zip_path, std::string_view api_base) {
  // An empty path counts as not given. A workspace that fails is not followed by a try at the zip.
  if (workspace_path && !workspace_path->empty()) return validate_workspace(*workspace_path, api_base);
  if (zip_path && !zip_path->empty()) return validate_archive(*zip_path);
  return fail("workspace_path or zip_path required");
}

}  // namespace varnel::publish
