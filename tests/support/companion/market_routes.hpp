// A small market and Mossel on the fake service, as a new user finds it: a brand with
// its products, an open brief whose detail lists merchant material (an image at an
// unauthenticated URL and a piece of text), the brief's merchant pack and the website
// scaffold as zip archives, a feed of two posts whose files can be taken, their
// comments, likes and author, and the checkout routes under the session token.
#pragma once
#include <string>

#include "support/companion/fake_companion.hpp"

namespace varnel::testing::companion_fake {

struct MarketWorld {
  std::string pack_zip, scaffold_zip;  // the archives as served
  std::string logo_png;                // the brief's image, served at logo_url
  std::string logo_url;
  std::string flow_json;  // post "sop-1"'s one file, a flow document
};

// Installs the routes; the archives are written with the asset folder's zip writer.
MarketWorld install_market_routes(FakeCompanion& fake);

}  // namespace varnel::testing::companion_fake
