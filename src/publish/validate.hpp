// The checkout check of a co-build website before it is submitted: the commerce script,
// its hook, no placeholder left and a bound product where one is expected. A workspace
// is first put through the hook pass; an archive is only read.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::publish {

struct WebsiteCheck {
  bool ok = false;
  std::vector<std::string> errors;
  std::vector<std::string> product_ids;
  std::vector<std::string> warnings;
};
VARNEL_RECORD(WebsiteCheck, field("ok", &T::ok), field("errors", &T::errors), field("product_ids", &T::product_ids),
              field("warnings", &T::warnings))

std::vector<std::string> extract_product_ids(std::string_view page);
WebsiteCheck check_page(std::string_view page, bool product_expected);

Result<WebsiteCheck> validate_website(const std::optional<std::string>& workspace_path,
                                      const std::optional<std::string>& zip_path, std::string_view api_base);

}  // namespace varnel::publish
