// The default tool-hook list a client gets when its owner passes none. The hook types
// themselves are the protocol folder's; the names below keep older spellings working.
// The factory slot is process-wide, set once at start-up and read from any thread.
#pragma once
#include <functional>

#include "protocol/tool_hook.hpp"

namespace varnel::llm {

using protocol::HookContext;
using protocol::HookDecision;
using protocol::HookList;
using protocol::HookPhase;
using protocol::run_hooks;
using protocol::sort_hooks;
using protocol::ToolHook;

// The hooks live above this folder, so the application wires the factory at start-up;
// unwired, the list is empty.
using HookFactory = std::function<HookList()>;
void set_default_hook_factory(HookFactory factory);
HookList default_hooks();

}  // namespace varnel::llm
