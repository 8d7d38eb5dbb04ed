// The checkout hooks of a co-build website: the brief's product ids recorded in
// PRODUCTS.json, and the entry pages kept loading and initialising the commerce script
// with their buy buttons bound to the first product id. Plain text edits of the pages;
// synchronous, no lock, last write of a page wins.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::publish {

inline constexpr std::string_view kProductsNote =
    "Do not remove tm-commerce.js, TMCommerce.init, or checkout buttons when editing the site.";
// Read plainly as a placeholder the merchant replaces with the real storefront key.
inline constexpr std::string_view kStorefrontKeyPlaceholder = "pk_live_REPLACE_ME";

// An id goes into handler text, script text and attributes, so only these bytes are bound.
bool is_bindable_product_id(std::string_view id);

struct ProductChoice {
  std::vector<std::string> ids;  // at most three, bindable
  std::size_t skipped = 0;       // ids left out for not being bindable
};
ProductChoice choose_product_ids(const json& brief);

// The string elements of PRODUCTS.json's `product_ids`; empty when the file is missing or
// not such a document. A link, a non-regular file or one past kOwnFileCap is refused.
Result<std::vector<std::string>> read_cobuild_products(const std::filesystem::path& folder);

struct EntryPage {
  std::filesystem::path path;
  platform::UniqueFd dir;  // the page's folder, reached from the workspace without a link
  std::string shown;       // "deliver/index.html"
};
// The index.html files of deliver/, the workspace and template/, in that order, that are
// regular files; a link standing for one of those folders or pages is refused by name.
Result<std::vector<EntryPage>> website_entry_pages(const std::filesystem::path& workspace);
// The page's text, capped at kPageCap; fails for bytes that are not UTF-8.
Result<std::string> read_entry_page(const EntryPage& page);
std::string insert_before_body_end(std::string_view page, std::string_view snippet);

std::string commerce_script_snippet(std::string_view api_base);
std::string commerce_init_snippet();
// One page's text after the pass, with `product_id` empty for none.
std::string hook_page_text(std::string_view page, std::string_view product_id, std::string_view api_base);

// The number of entry pages processed.
Result<std::size_t> ensure_commerce_hooks(const std::filesystem::path& workspace, std::string_view api_base);
Result<std::string> bind_cobuild_commerce(const std::filesystem::path& workspace, const json& brief,
                                          std::string_view api_base);

}  // namespace varnel::publish
