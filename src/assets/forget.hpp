// Changes to assets already recorded: forgetting one (a soft delete, or for a flow file
// its deletion with its flow) and marking one as shared to a Mossel post. No lock is held
// across two steps, and AssetState and DbState are never held together.
#pragma once
#include <string>

#include "assets/asset_state.hpp"
#include "assets/flow_files.hpp"
#include "core/result.hpp"

namespace varnel::platform {
class EventBus;
}
namespace varnel::protocol {
class ToolTable;
}
namespace varnel::store {
class DbState;
}

namespace varnel::assets {

// A missing id is no error and changes nothing.
Status forget_asset(const AssetState& assets, const store::DbState& db, const FlowFiles& flows, platform::EventBus* bus,
                    const std::string& id);
Status mark_asset_shared(const AssetState& assets, const std::string& path, const std::string& post_id);
// Records every still-existing file that missions wrote; the number recorded. Where a
// logged call keeps its path is a trait of its tool in `tools` (the process's table).
Result<std::uint32_t> index_mission_assets(const AssetState& assets, const store::DbState& db,
                                           const protocol::ToolTable& tools);

}  // namespace varnel::assets
