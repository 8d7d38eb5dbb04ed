// The tool-hook types as this folder spells them; they are the protocol folder's. The
// list a turn runs is the one its owner wires (src/app: the sandbox's hooks).
#pragma once
#include "protocol/tool_hook.hpp"

namespace varnel::llm {

using protocol::HookContext;
using protocol::HookDecision;
using protocol::HookList;
using protocol::HookPhase;
using protocol::run_hooks;
using protocol::sort_hooks;
using protocol::ToolHook;

}  // namespace varnel::llm
