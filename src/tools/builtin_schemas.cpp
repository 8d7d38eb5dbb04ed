// The built-in tool schemas offered to the model, as data (one JSON array in
// authoring order).
#include "tools/builtin_tools.hpp"

namespace varnel::tools {

// Returns a pointer to one string literal, so the text lives as long as the program, is the same
// on each call, and must be neither freed nor modified. Nothing is parsed here: a missing comma or
// bracket still compiles and shows up only when a caller parses the text as JSON. Each array
// element wraps a "function" object whose "name" identifies the tool and whose "parameters" is a
// JSON Schema object describing its arguments. A rename of a tool or an argument key here must be
// matched by the code that handles the call.
const char* builtin_schema_text() {
  // The json delimiter lets the text hold a parenthesis followed by a quote, as in "(1-indexed)",
  // which would end a plain raw string early; only the closing bracket, delimiter and quote
  // together end this one. C++ leaves backslashes alone in a raw string, so \r\n and \" reach the
  // JSON parser as its own escapes, and a real line break inside a description would be invalid
  // JSON. Numeric ranges stand only in the descriptions: image_search's count says 1-10, but its
  // schema asks just for an integer, so a schema check alone would accept 50.
  return R"json([
 {
  "type": "function",
  "function": {
   "name": "execute_jxa",
   "description": "Executes JXA (JavaScript for Automation) scripts for macOS app-level automation. Best for controlling native apps: Keynote, Pages, Numbers, Safari, Finder, Mail, Calendar, etc.\r\n\r\nEXAMPLES:\r\n- Open file in Keynote: const app = Application('Keynote'); app.open(Path('/path/to/file.pptx'));\r\n- Export Keynote to PDF: app.documents[0].exportTo(Path('/tmp/out.pdf'), {as: 'PDF'});\r\n- List Finder files: Application('Finder').home().entireContents().map(f => f.name());\r\n- Get Safari URL: Application('Safari').windows[0].currentTab.url();\r\n\r\nDo NOT call `screencapture` or `doShellScript('screencapture ...')` — that triggers a macOS Screen Recording permission dialog. For page visuals use inspect_webpage / analyze_image on an existing file.\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "script": {
      "type": "string",
      "description": "Valid JavaScript for Automation code"
     }
    },
    "required": [
     "script"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "execute_hammerspoon",
   "description": "Executes Hammerspoon Lua code for system-level macOS automation. Requires Hammerspoon to be running.\r\n\r\nEXAMPLES:\r\n- Screenshot entire screen: hs.screen.mainScreen():snapshot():saveToFile('/tmp/screen.png')\r\n- Screenshot focused window: hs.window.focusedWindow():snapshot():saveToFile('/tmp/window.png')\r\n- Move/resize window: hs.window.focusedWindow():moveToUnit(hs.geometry.rect(0,0,0.5,1))\r\n- Get clipboard: hs.pasteboard.getContents()\r\n- Set clipboard: hs.pasteboard.setContents('text')\r\n- Click at position: hs.eventtap.leftClick(hs.geometry.point(100, 200))\r\n- Type text: hs.eventtap.keyStrokes('hello')\r\n- List windows: hs.fnutils.each(hs.window.allWindows(), function(w) print(w:title()) end)\r\n- Open URL: hs.urlevent.openURL(\"https://example.com\")\r\n\r\nBest for: window management, keyboard/mouse simulation, screen capture, clipboard, system events. NOT for app-internal operations (use execute_jxa for that).\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "code": {
      "type": "string",
      "description": "Hammerspoon Lua code to execute. Common APIs: hs.window, hs.screen, hs.mouse, hs.eventtap, hs.pasteboard, hs.application, hs.timer, hs.http"
     }
    },
    "required": [
     "code"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "run_shell",
   "description": "Execute shell commands in the workspace directory. Default timeout: 180s. Commands run in workspace dir automatically.\r\n\r\nIMPORTANT: Avoid using this tool to run `find`, `grep`, `cat`, `head`, `tail`, `sed`, `awk`, or `echo >` commands. Instead, use the appropriate dedicated tool:\r\n- File path/name search: Use glob_files (NOT find)\r\n- Content search: Use search_files (NOT grep or rg)\r\n- Content reading: Use read_file (NOT cat/head/tail)\r\n- File editing: Use edit_file or apply_patch (NOT sed/awk)\r\n- File creation: Use write_file (NOT echo >/cat <<EOF)\r\n- Image viewing: Use analyze_image (NOT python/tesseract OCR)\r\n- Directory listing: Use list_directory (NOT ls/find)\r\n\r\nGit Safety Protocol:\r\n- NEVER run destructive git commands (push --force, reset --hard, checkout ., clean -f) unless the user explicitly requests it\r\n- NEVER update git config without user permission\r\n- NEVER use git commands with -i (interactive) flag\r\n- NEVER skip hooks (--no-verify) unless explicitly asked\r\n\r\nAvoid unnecessary sleep/retry loops. If a command fails, report the error instead of retrying in a loop.\r\nFor long test/build commands (cargo test, npm test), prefer a single focused command — timeout is 180s.\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "command": {
      "type": "string"
     }
    },
    "required": [
     "command"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "create_plugin",
   "description": "Permanently installs a new tool in the system as a JSON plugin. Content must be the JSON tool definition.",
   "parameters": {
    "type": "object",
    "properties": {
     "name": {
      "type": "string"
     },
     "content": {
      "type": "string",
      "description": "The JSON tool schema"
     }
    },
    "required": [
     "name",
     "content"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "web_search",
   "description": "Search the web using multiple engines. Auto mode tries Tavily (if configured) → SearXNG → DuckDuckGo. Set 'engine' to force a specific engine. Set 'deep' to true for thorough research.",
   "parameters": {
    "type": "object",
    "properties": {
     "query": {
      "type": "string",
      "description": "The search query"
     },
     "engine": {
      "type": "string",
      "description": "Search engine to use. Default: auto (cascading fallback: Tavily→SearXNG→Google→DuckDuckGo)",
      "enum": [
       "auto",
       "tavily",
       "google",
       "searxng",
       "duckduckgo"
      ]
     },
     "deep": {
      "type": "boolean",
      "description": "Set to true for deep/advanced search (Tavily advanced mode). Default: false"
     }
    },
    "required": [
     "query"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "image_search",
   "description": "Search for images by query. Returns REAL, downloadable image URLs with thumbnails and metadata. Use this instead of guessing/fabricating image URLs. Searches via SearXNG and DuckDuckGo image search.",
   "parameters": {
    "type": "object",
    "properties": {
     "query": {
      "type": "string",
      "description": "Image search query, e.g. 'Tesla Model 3 2024 official press photo'"
     },
     "count": {
      "type": "integer",
      "description": "Number of results (1-10). Default: 5"
     }
    },
    "required": [
     "query"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "read_url",
   "description": "Read the content of a web page and return it as clean text/markdown. Use this after web_search to read full articles, documentation, API references, or any webpage. Converts HTML to readable text automatically. Essential for research tasks.",
   "parameters": {
    "type": "object",
    "properties": {
     "url": {
      "type": "string",
      "description": "The URL to read content from"
     },
     "max_chars": {
      "type": "integer",
      "description": "Maximum characters to return (default: 15000, max: 30000). Use lower values for quick scans."
     }
    },
    "required": [
     "url"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "browse_url",
   "description": "Open a URL in the embedded browser AND return its text content. Use this when you want the USER to SEE the webpage (it opens in the built-in browser tab). The page content is also returned as text for your analysis. Use read_url instead if you only need to read content without showing the user.",
   "parameters": {
    "type": "object",
    "properties": {
     "url": {
      "type": "string",
      "description": "The URL to browse"
     },
     "max_chars": {
      "type": "integer",
      "description": "Maximum text content chars to return (default: 15000)"
     }
    },
    "required": [
     "url"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "download_file",
   "description": "Download a file from a URL and save it to the workspace. Use after image_search to download images. Handles HTTP headers and referers automatically.",
   "parameters": {
    "type": "object",
    "properties": {
     "url": {
      "type": "string",
      "description": "The URL to download from (must be a direct file URL)"
     },
     "save_path": {
      "type": "string",
      "description": "Path to save the file to (relative to workspace or absolute)"
     }
    },
    "required": [
     "url",
     "save_path"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "get_db_status",
   "description": "Probe database connectivity, list active database tables, row counts, and running Docker database/cache containers. Use this on task start to understand database state rather than writing testing scripts.",
   "parameters": {
    "type": "object",
    "properties": {},
    "required": []
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "check_network_routing",
   "description": "DNS lookup and TCP connect check of backend API endpoints and configured ports/hosts to test server availability.",
   "parameters": {
    "type": "object",
    "properties": {
     "host": {
      "type": "string",
      "description": "Optional hostname or URL to check. If omitted, scans configuration files for endpoints."
     }
    },
    "required": []
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "inspect_db_table",
   "description": "Connect to PostgreSQL/MySQL/SQLite database and inspect the schema of a specific table and view the first few rows. Use this to check table structure and rows instead of running custom python scripts or psql shell commands.",
   "parameters": {
    "type": "object",
    "properties": {
     "table_name": {
      "type": "string",
      "description": "The name of the table to inspect"
     },
     "limit": {
      "type": "integer",
      "description": "Number of rows to preview (default 3, max 10)"
     }
    },
    "required": [
     "table_name"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "inspect_webpage",
   "description": "Observe a web page in the embedded browser: captures console logs/errors, network requests with status codes (catches CORS failures, 302 redirects, 4xx/5xx), the rendered DOM text, and a screenshot. Use this to debug front-end / live-deployment issues instead of guessing from source code. If 'url' is omitted, inspects the page currently open in the browser tab.",
   "parameters": {
    "type": "object",
    "properties": {
     "url": {
      "type": "string",
      "description": "Optional URL to open and inspect (e.g. http://localhost:3000). If omitted, inspects the currently active browser tab."
     }
    },
    "required": []
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "fetch_api_response",
   "description": "Send HTTP requests (GET, POST, etc.) to target backend APIs. Results are parsed and automatically truncated/summarized to avoid context bloating. Use this instead of running curl inside run_shell.",
   "parameters": {
    "type": "object",
    "properties": {
     "url": {
      "type": "string",
      "description": "The target API URL"
     },
     "method": {
      "type": "string",
      "description": "HTTP Method. Default: GET",
      "enum": [
       "GET",
       "POST",
       "PUT",
       "DELETE"
      ]
     },
     "body": {
      "type": "string",
      "description": "Optional request body (JSON string)"
     }
    },
    "required": [
     "url"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "analyze_image",
   "description": "Load and analyze an image file using multimodal vision. Returns a description of the image contents (text, charts, diagrams, photos, screenshots, slide content, etc).\r\n\r\nALWAYS use this tool to understand image contents. NEVER write OCR scripts, Python vision code, or Swift/tesseract workarounds.\r\n\r\nSupports: .png, .jpg, .jpeg, .gif, .webp, .bmp, .tiff\r\nMax size: 10MB\r\n\r\nCommon use cases:\r\n- Reading text from screenshots or slide images\r\n- Understanding charts and diagrams\r\n- Analyzing photos and visual content\r\n- Extracting content from PPTX slides (after extracting slide images)\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to an image file"
     }
    },
    "required": [
     "path"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "read_file",
   "description": "Read a text file's contents with line numbers. ALWAYS use this instead of cat/head/tail via run_shell.\r\n\r\nBehavior:\r\n- By default, reads up to 500 lines from the beginning of the file\r\n- Use start_line/end_line to paginate through larger files\r\n- Returns line numbers in format: '   1 | content'\r\n- Output is capped at 12,000 chars; full output is saved to disk if truncated\r\n\r\nWORKING MEMORY:\r\n- You have a working memory cache. If you've already read a file and it hasn't changed, you'll get a CACHE HIT with a preview instead of the full content.\r\n- Before calling read_file, check your context — if you already have the file content, don't re-read it.\r\n- After write_file/edit_file, the cache is automatically updated — no need to re-read files you just wrote.\r\n\r\nIMPORTANT:\r\n- For image files (.png, .jpg, etc), use `analyze_image` instead — this tool only handles text\r\n- NEVER use cat, head, or tail via run_shell to read files\r\n- Device files (/dev/zero, /dev/random, etc.) are blocked for safety\r\n- Reading a file registers it for edit/write operations — you MUST read before editing\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the file"
     },
     "start_line": {
      "type": "integer",
      "description": "Optional start line (1-indexed)"
     },
     "end_line": {
      "type": "integer",
      "description": "Optional end line (1-indexed, inclusive)"
     }
    },
    "required": [
     "path"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "write_file",
   "description": "Create or overwrite a file with the given content. Automatically creates parent directories.\r\n\r\nIMPORTANT:\r\n- PREFER edit_file for modifying existing files — it only sends the changed text, not the entire file\r\n- Only use write_file for NEW files or COMPLETE rewrites where edit_file would be impractical\r\n- If overwriting an existing file, you MUST read it first using read_file. This tool will FAIL if you haven't read the file\r\n- NEVER use echo/printf/tee via run_shell to create files\r\n- NEVER create README or documentation files unless the user explicitly requests them\r\n- Long content: write a short first chunk, then call write_file again with mode=append. Do not put a multi-kilobyte script in one tool call or inside run_shell (commands over 500 characters are rejected)\r\n- If write_file returns invalid or truncated JSON, the file was NOT written. Retry in smaller chunks. Do not assume a partial file exists\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path for the file to create/overwrite"
     },
     "content": {
      "type": "string",
      "description": "File content. For long files, send a short chunk then call again with mode=append."
     },
     "mode": {
      "type": "string",
      "description": "overwrite (default) or append. Use append to add the next chunk of a long file instead of one huge JSON argument."
     }
    },
    "required": [
     "path",
     "content"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "edit_file",
   "description": "Performs exact string replacement in a file. ALWAYS prefer this over write_file for modifications.\r\n\r\nIMPORTANT:\r\n- You MUST read the file first using read_file. This tool will FAIL if you haven't read the file\r\n- The old_text must match the file content EXACTLY, including whitespace and indentation\r\n- The edit will FAIL if old_text appears more than once. Provide more surrounding context to make it unique\r\n- NEVER use sed/awk via run_shell to edit files\r\n- Smart quotes are auto-normalized to straight quotes during matching\r\n\r\nSelf-rescue if edit fails:\r\n1. If 'not found': use read_file to refresh your view — the file may have changed\r\n2. If 'multiple occurrences': include more surrounding lines in old_text to uniquely identify the target\r\n3. If whitespace mismatch: copy the exact text from read_file output (without the line number prefix)\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the file to edit"
     },
     "old_text": {
      "type": "string",
      "description": "The exact text to find and replace (must be unique in the file)"
     },
     "new_text": {
      "type": "string",
      "description": "The replacement text"
     }
    },
    "required": [
     "path",
     "old_text",
     "new_text"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "multi_edit_file",
   "description": "Apply multiple non-contiguous edits to a single file in one atomic operation. Use this when you need to modify several separate locations in the same file simultaneously.\r\n\r\nAll edits are validated BEFORE any changes are applied — if any edit fails (not found, ambiguous), the entire operation is rejected and the file remains unchanged.\r\n\r\nRules:\r\n- You MUST read the file first using read_file\r\n- Each edit's old_text must be unique in the file\r\n- Edits must not overlap\r\n- Prefer this over calling edit_file multiple times when modifying 2+ locations\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the file to edit"
     },
     "edits": {
      "type": "array",
      "items": {
       "type": "object",
       "properties": {
        "old_text": {
         "type": "string",
         "description": "The exact text to find (must be unique)"
        },
        "new_text": {
         "type": "string",
         "description": "The replacement text"
        }
       },
       "required": [
        "old_text",
        "new_text"
       ]
      },
      "description": "Array of edits to apply"
     }
    },
    "required": [
     "path",
     "edits"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "apply_patch",
   "description": "Apply a multi-hunk patch to one or more files. Prefer this for multi-location or multi-file edits; use edit_file for a single exact string replace.\r\n\r\nFormat (OpenAI-style apply_patch):\r\n\r\n*** Begin Patch\r\n*** Add File: path/to/new.rs\r\n+line one\r\n+line two\r\n*** Update File: path/to/existing.rs\r\n@@\r\n context line that stays\r\n-old line to remove\r\n+new line to insert\r\n another context line\r\n*** Delete File: path/to/gone.rs\r\n*** End Patch\r\n\r\nIMPORTANT:\r\n- You MUST have read any Update File target first (same read-before-edit rules as edit_file)\r\n- Keep enough unchanged context lines so each hunk matches uniquely\r\n- Lines starting with ' ' (space) are context, '-' removed, '+' added\r\n- Paths are resolved relative to the workspace\r\n- NEVER use sed/patch via run_shell — use this tool\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "patch": {
      "type": "string",
      "description": "Full apply_patch document between *** Begin Patch and *** End Patch"
     }
    },
    "required": [
     "patch"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "search_files",
   "description": "Search for text patterns across files in a directory using ripgrep. Returns matching lines with file paths and line numbers.\r\n\r\nIMPORTANT:\r\n- Use this for CODE/TEXT CONTENT search. For finding files by name/path/extension, use glob_files instead\r\n- ALWAYS use this for content search. NEVER invoke grep or rg as a run_shell command\r\n- Supports regex patterns when is_regex=true (e.g., 'log.*Error', 'fn\\s+\\w+')\r\n- Results are capped at 50 matches and 12,000 chars\r\n- For open-ended searches requiring multiple rounds, consider using delegate_to_agent instead\r\n\r\nCommon patterns:\r\n- Find function: search for 'fn function_name' or 'def function_name'\r\n- Find imports: search for 'import.*module' with is_regex=true\r\n- Find TODO: search for 'TODO' or 'FIXME'\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "query": {
      "type": "string",
      "description": "The text or regex pattern to search for"
     },
     "search_path": {
      "type": "string",
      "description": "Directory or file path to search in"
     },
     "is_regex": {
      "type": "boolean",
      "description": "If true, treat query as regex. Default: false (literal match)"
     }
    },
    "required": [
     "query",
     "search_path"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "glob_files",
   "description": "Find files by path/name glob pattern (not content). Returns matching file paths only.\r\n\r\nIMPORTANT:\r\n- Use this to locate files by name/extension/path (e.g. `**/*.tsx`, `**/auth*`, `src/**/*.rs`)\r\n- For searching file CONTENTS (symbols, strings, regex in code), use search_files instead\r\n- NEVER use find/ls via run_shell for this — use glob_files\r\n- Results capped at 200 paths\r\n\r\nExamples:\r\n- All Rust sources: pattern `**/*.rs`\r\n- React components: pattern `**/*.{tsx,jsx}` (or `**/*.tsx`)\r\n- Config files named package.json: pattern `**/package.json`\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "pattern": {
      "type": "string",
      "description": "Glob pattern for paths/names, e.g. **/*.tsx or **/auth*"
     },
     "search_path": {
      "type": "string",
      "description": "Root directory to search under (defaults to workspace)"
     }
    },
    "required": [
     "pattern"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "list_directory",
   "description": "List contents of a directory as a tree with file sizes. Skips hidden files, node_modules, target, etc.\r\n\r\nIMPORTANT:\r\n- ALWAYS use this instead of ls or find via run_shell for exploring project structure\r\n- Results sorted by name, capped at 200 entries and 8KB output\r\n- Use max_depth=1 for large directories to avoid overwhelming output\r\n- For finding files by name/extension pattern, use glob_files\r\n- For searching file contents, use search_files\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the directory"
     },
     "max_depth": {
      "type": "integer",
      "description": "Max depth to recurse (default: 3)"
     }
    },
    "required": [
     "path"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "lsp_diagnostics",
   "description": "Get compiler errors and warnings for a file from the Language Server. Use this to check for type errors, undefined variables, broken imports, etc. AFTER making changes.\r\n\r\nThis tool returns structured diagnostics from the language server (e.g., TypeScript, Rust, Go, Python). If a language server is not available for the file type, it will return an empty result.\r\n\r\nBest used after write_file/edit_file to verify your changes compile correctly.\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the file to check"
     }
    },
    "required": [
     "path"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "lsp_definition",
   "description": "Jump to where a symbol is defined (function, class, type, variable).\r\n\r\nIMPORTANT:\r\n- Prefer this over search_files / grep when you already know a usage site (path + line + column)\r\n- Use after read_file so line/column match the current file view\r\n- For \"who calls this?\" use lsp_references instead\r\n- Falls back poorly if LSP is not running for that language — then use search_files\r\n\r\nArgs: path (absolute), line (1-based), column (1-based) at the symbol.\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the file containing the symbol"
     },
     "line": {
      "type": "integer",
      "description": "Line number where the symbol appears (1-based)"
     },
     "column": {
      "type": "integer",
      "description": "Column number where the symbol appears (1-based)"
     }
    },
    "required": [
     "path",
     "line",
     "column"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "lsp_references",
   "description": "Find all code references to a symbol across the project (callers, imports, type uses).\r\n\r\nIMPORTANT:\r\n- Prefer this over search_files when answering \"who calls X\", \"where is X used\", or before rename/delete\r\n- More precise than text search — skips comment/string false positives when LSP is available\r\n- Provide path + line + column of a known occurrence (from read_file)\r\n- If LSP returns empty, fall back to search_files with a tight symbol pattern\r\n\r\nArgs: path (absolute), line (1-based), column (1-based) at the symbol.\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the file containing the symbol"
     },
     "line": {
      "type": "integer",
      "description": "Line number where the symbol appears (1-based)"
     },
     "column": {
      "type": "integer",
      "description": "Column number where the symbol appears (1-based)"
     }
    },
    "required": [
     "path",
     "line",
     "column"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "delegate_to_agent",
   "description": "Delegate a sub-task to another specialist agent. Use when you need expertise outside your specialization. The other agent will execute independently and return results to you.",
   "parameters": {
    "type": "object",
    "properties": {
     "agent_name": {
      "type": "string",
      "description": "Name of the agent to delegate to (e.g., 'Bob', 'Alice')"
     },
     "task_description": {
      "type": "string",
      "description": "Clear description of what you need the other agent to do"
     },
     "context": {
      "type": "string",
      "description": "Any relevant context or data the other agent needs"
     }
    },
    "required": [
     "agent_name",
     "task_description"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "present_deconstruction",
   "description": "Write nodes onto the mission Task Tree forest (same canvas). Modes: bootstrap (empty forest only — first tree), spawn_cluster (new disconnected root cluster; never deletes), graft (attach under anchor_id; never deletes), replace_subtree (delete ONLY the anchored subtree then insert). NEVER wipe the whole canvas. CRITICAL: all labels, descriptions, choice questions, option names/pros/cons/vibe, and recommendations MUST be English.",
   "parameters": {
    "type": "object",
    "properties": {
     "mode": {
      "type": "string",
      "description": "bootstrap=first tree on empty canvas; spawn_cluster=new root cluster; graft=add under existing anchor_id; replace_subtree=rebuild one cluster under anchor_id",
      "enum": [
       "bootstrap",
       "spawn_cluster",
       "graft",
       "replace_subtree"
      ]
     },
     "anchor_id": {
      "type": "string",
      "description": "Required for graft (parent to attach under) and replace_subtree (subtree root to replace). Existing node id."
     },
     "nodes": {
      "type": "array",
      "items": {
       "type": "object",
       "properties": {
        "id": {
         "type": "string",
         "description": "Unique meaningful node id (e.g. 'auth_module', 'visual_style', 'step_create_db')"
        },
        "parent_id": {
         "type": "string",
         "description": "Parent node id. Root nodes use null."
        },
        "label": {
         "type": "string",
         "description": "Short node title, e.g. 'UI style'"
        },
        "description": {
         "type": "string",
         "description": "Detailed description of the task, step, or decision"
        },
        "node_type": {
         "type": "string",
         "enum": [
          "category",
          "execution",
          "choice"
         ]
        },
        "choices": {
         "type": "object",
         "description": "Options for a choice node",
         "properties": {
          "question": {
           "type": "string",
           "description": "Question for the user, e.g. 'Which dark-mode style?'"
          },
          "context": {
           "type": "string",
           "description": "Why this decision matters and how it affects the outcome"
          },
          "recommendation": {
           "type": "string",
           "description": "Agent recommendation with rationale"
          },
          "options": {
           "type": "array",
           "items": {
            "type": "object",
            "properties": {
             "name": {
              "type": "string",
              "description": "Option name, e.g. 'Frosted glass'"
             },
             "description": {
              "type": "string",
              "description": "What this option means in practice"
             },
             "pros": {
              "type": "string",
              "description": "Pros"
             },
             "cons": {
              "type": "string",
              "description": "Cons / limits"
             },
             "vibe": {
              "type": "string",
              "description": "Aesthetic / taste preference this option expresses"
             }
            },
            "required": [
             "name",
             "description"
            ]
           }
          }
         },
         "required": [
          "question",
          "options"
         ]
        },
        "files": {
         "type": "array",
         "items": {
          "type": "object",
          "properties": {
           "path": {
            "type": "string",
            "description": "File path, e.g. 'src/components/Button.tsx'"
           },
           "action": {
            "type": "string",
            "enum": [
             "create",
             "modify",
             "test"
            ]
           }
          },
          "required": [
           "path",
           "action"
          ]
         },
         "description": "Files this step creates, modifies, or tests (paths relative to workspace; for new files give intended path)"
        },
        "verify_command": {
         "type": "string",
         "description": "Concrete shell command to verify this step, e.g. 'npm run test'"
        }
       },
       "required": [
        "id",
        "parent_id",
        "label",
        "node_type"
       ]
      },
      "description": "Nodes to insert. Use parent_id for hierarchy. spawn_cluster needs ≥1 root with parent_id null. graft parents must resolve to existing forest or this batch."
     }
    },
    "required": [
     "nodes",
     "mode"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "present_flow",
   "description": "Submit a reusable SOP (.vrflow.json) for the user to review. ONLY when they asked to save a SOP / vrflow / reusable 流程. Code validates the document — if REJECTED, fix and call again. NEVER execute the steps yourself and NEVER auto-run the flow.",
   "parameters": {
    "type": "object",
    "properties": {
     "flow": {
      "type": "object",
      "description": "VrFlow: id, name, description, version, inputs[], steps[]. Use {{inputs.workspace}} for workspace paths, {{inputs.x}} for parameters, {{vars.stepOut}} for previous outputs, {{llm:prompt}} only when a step needs a model-filled argument.",
      "properties": {
       "id": {
        "type": "string",
        "description": "Stable identifier, e.g. workspace-snapshot"
       },
       "name": {
        "type": "string"
       },
       "description": {
        "type": "string"
       },
       "version": {
        "type": "integer"
       },
       "inputs": {
        "type": "array",
        "items": {
         "type": "object",
         "properties": {
          "key": {
           "type": "string"
          },
          "label": {
           "type": "string"
          },
          "required": {
           "type": "boolean"
          },
          "default": {
           "type": "string"
          }
         },
         "required": [
          "key"
         ]
        }
       },
       "steps": {
        "type": "array",
        "items": {
         "type": "object",
         "properties": {
          "id": {
           "type": "string"
          },
          "label": {
           "type": "string"
          },
          "tool": {
           "type": "string",
           "description": "Existing tool name. Not present_deconstruction / task_complete / present_flow."
          },
          "args": {
           "type": "object"
          },
          "output": {
           "type": "object",
           "properties": {
            "key": {
             "type": "string"
            },
            "extract": {
             "type": "string",
             "enum": [
              "raw",
              "llm"
             ]
            }
           }
          },
          "gate": {
           "type": "boolean"
          },
          "on_error": {
           "type": "string",
           "enum": [
            "ask",
            "abort",
            "continue"
           ]
          }
         },
         "required": [
          "tool"
         ]
        }
       }
      },
      "required": [
       "id",
       "name",
       "steps"
      ]
     }
    },
    "required": [
     "flow"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "update_sop_flow",
   "description": "Patch an EXISTING SOP (.vrflow.json) in place during SOP handoff / repair. Requires `path` to the current file. Keep the same flow.id. Do NOT use present_flow to invent a new SOP.",
   "parameters": {
    "type": "object",
    "properties": {
     "path": {
      "type": "string",
      "description": "Absolute path to the existing .vrflow.json to overwrite"
     },
     "flow": {
      "type": "object",
      "description": "Full VrFlow document with the same id as the file being patched"
     },
     "expected_version": {
      "type": "integer",
      "description": "Version read from the current SOP. Patch is rejected if it changed concurrently."
     }
    },
    "required": [
     "path",
     "flow"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "add_deconstruction_node",
   "description": "Dynamically add a child node to the deconstruction tree during execution or multi-turn chat (mini graft). All label/description/choice text MUST be English.",
   "parameters": {
    "type": "object",
    "properties": {
     "id": {
      "type": "string",
      "description": "Unique new node id (e.g. 'dynamic_choice_cors')"
     },
     "parent_id": {
      "type": "string",
      "description": "Parent node id to attach under"
     },
     "label": {
      "type": "string",
      "description": "Node title"
     },
     "description": {
      "type": "string",
      "description": "What this step or decision is about"
     },
     "node_type": {
      "type": "string",
      "enum": [
       "execution",
       "choice"
      ]
     },
     "choices": {
      "type": "object",
      "properties": {
       "question": {
        "type": "string"
       },
       "context": {
        "type": "string"
       },
       "recommendation": {
        "type": "string"
       },
       "options": {
        "type": "array",
        "items": {
         "type": "object",
         "properties": {
          "name": {
           "type": "string"
          },
          "description": {
           "type": "string"
          },
          "pros": {
           "type": "string"
          },
          "cons": {
           "type": "string"
          },
          "vibe": {
           "type": "string"
          }
         },
         "required": [
          "name",
          "description"
         ]
        }
       }
      },
      "required": [
       "question",
       "options"
      ]
     },
     "files": {
      "type": "array",
      "items": {
       "type": "object",
       "properties": {
        "path": {
         "type": "string"
        },
        "action": {
         "type": "string",
         "enum": [
          "create",
          "modify",
          "test"
         ]
        }
       },
       "required": [
        "path",
        "action"
       ]
      }
     },
     "verify_command": {
      "type": "string"
     }
    },
    "required": [
     "id",
     "parent_id",
     "label",
     "node_type"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "link_task_nodes",
   "description": "Bridge Task Tree clusters on the same canvas: reparent child_id under new_parent_id, OR create a hub category and attach hub_children under it. Rejects cycles. Does not delete nodes.",
   "parameters": {
    "type": "object",
    "properties": {
     "child_id": {
      "type": "string",
      "description": "Existing node to reparent (simple bridge)"
     },
     "new_parent_id": {
      "type": "string",
      "description": "Existing node that becomes the new parent"
     },
     "hub_label": {
      "type": "string",
      "description": "If set with hub_children, create a new hub root with this English label"
     },
     "hub_children": {
      "type": "array",
      "items": {
       "type": "string"
      },
      "description": "Existing node ids (usually roots) to hang under the new hub"
     }
    }
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "complete_node",
   "description": "Mark an execution node (node_type='execution') as completed and record its result/output.",
   "parameters": {
    "type": "object",
    "properties": {
     "node_id": {
      "type": "string",
      "description": "Node id to complete (e.g. 'step_create_db')"
     },
     "result": {
      "type": "string",
      "description": "Brief summary of what was done, e.g. 'Created DB and seeded initial data'"
     }
    },
    "required": [
     "node_id",
     "result"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "task_complete",
   "description": "Declare the current mission complete. Usually auto-finishes when all execution steps are done; call explicitly for early finish or simple single-step tasks.",
   "parameters": {
    "type": "object",
    "properties": {
     "summary": {
      "type": "string",
      "description": "Summary of work done (files created, features delivered, etc.)"
     }
    },
    "required": [
     "summary"
    ]
   }
  }
 },
 {
  "type": "function",
  "function": {
   "name": "emit_references",
   "description": "Push learning references to the user's Learning Trail (来时路). Call this AFTER every check_step to help the user learn from the work being done.\r\n\r\n✅ ALWAYS PUSH after each step:\r\n- Methodology/framework you applied (e.g., SWOT analysis, MVC architecture, TDD workflow)\r\n- Technical concept the user should understand (e.g., \"What is WebSocket?\", \"How does React state work?\")\r\n- Decision rationale — WHY you chose approach A over B\r\n- Data source you used or recommend (e.g., World Bank, GitHub API)\r\n- Relevant paper, article, or documentation\r\n\r\n📝 WRITING GUIDELINES:\r\n- Write summaries as if teaching someone new to the topic (2-3 sentences)\r\n- For methodology: explain the framework and why it applies here\r\n- For tech_concept: explain what it is and how it works in this project\r\n- For decision: state the alternatives and why this choice was made\r\n\r\n❌ DO NOT PUSH:\r\n- Library API signatures or code syntax details\r\n- Build tool configuration specifics\r\n- Internal tool usage patterns\r\n\r\nCall this proactively whenever you encounter knowledge that would help the user LEARN, not just get results.\r\nCRITICAL: You MUST call this after every check_step. The user's learning depends on it.\r\n",
   "parameters": {
    "type": "object",
    "properties": {
     "references": {
      "type": "array",
      "items": {
       "type": "object",
       "properties": {
        "category": {
         "type": "string",
         "description": "Type: methodology (business/domain frameworks like SWOT, BP structure), tech_concept (architecture patterns, system design concepts), decision (why X was chosen over Y), theory (academic models), data_source (datasets/APIs), extended_reading (articles/papers/docs)",
         "enum": [
          "methodology",
          "tech_concept",
          "decision",
          "theory",
          "data_source",
          "extended_reading"
         ]
        },
        "card_type": {
         "type": "string",
         "description": "Card display type. methodology = business/domain knowledge card, tech_concept = technical architecture card, decision = decision record card, extended_reading = reference link",
         "enum": [
          "methodology",
          "tech_concept",
          "decision",
          "extended_reading"
         ]
        },
        "title": {
         "type": "string",
         "description": "Short descriptive title"
        },
        "summary": {
         "type": "string",
         "description": "2-3 sentences explaining the concept and its relevance. Write as if teaching someone who is new to this topic."
        },
        "url": {
         "type": "string",
         "description": "Optional URL for the resource. Only provide REAL, verified URLs."
        }
       },
       "required": [
        "category",
        "title",
        "summary"
       ]
      },
      "description": "Array of learning references to push"
     }
    },
    "required": [
     "references"
    ]
   }
  }
 }
])json";
}

}  // namespace varnel::tools
