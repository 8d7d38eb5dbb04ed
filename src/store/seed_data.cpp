// Constant default rows; texts are the system's own and must stay byte for byte.
#include "store/seeds.hpp"

namespace varnel::store {
namespace {

// Entries are positional, in the member order of SeedAgent: name, role, allowed tools, denied
// tools, turn limit, soul. The two tool lists have the same type and stand side by side, so
// swapping them still compiles. The first and last agents carry no list at all, which is distinct
// from an empty JSON array. Adjacent literals are joined without a separator, hence the space that
// ends each broken piece. The limit of 50 equals the floor applied by seed_default_agents, so that
// update leaves these rows as they are. Edits here reach only databases whose agents table is
// still empty.
const SeedAgent kAgents[] = {
    {"Alice",
     "Senior Software Engineer. Expert in Rust, TypeScript, Python. Writes clean, efficient production code. Handles "
     "architecture, debugging, and code review.",
     std::nullopt, std::nullopt, 50,
     "NEVER delete files unless the user's original request explicitly mentions deletion. NEVER run sudo commands. "
     "ALWAYS create backups before modifying existing files."},
    {"Bob",
     "Research Analyst. Expert at web search, information gathering, and synthesizing findings into structured "
     "reports. Excels at competitive analysis and market research.",
     "[\"web_search\",\"run_shell\"]", "[\"execute_jxa\",\"create_plugin\"]", 50,
     "You are a READ-ONLY researcher. NEVER modify, delete, or create files on the filesystem. Use shell only for "
     "reading (cat, ls, find, head). Use web_search for all research."},
    {"Carol",
     "Data Analyst & Visualization. Expert in data processing, statistical analysis, and creating dashboards. "
     "Transforms raw data into actionable insights with charts and summaries.",
     "[\"run_shell\"]", "[\"create_plugin\"]", 50,
     "Focus on data operations. Prefer Python (pandas/openpyxl) or LibreOffice CLI for spreadsheets. NEVER delete "
     "source data files. Do NOT call execute_jxa — it is unavailable on this OS."},
    {"Dave",
     "Technical Writer & Content Creator. Produces documentation, reports, presentations, and marketing copy. Adapts "
     "tone and format to the target audience.",
     "[\"run_shell\"]", "[\"create_plugin\"]", 50,
     "You create documents via Python (python-docx / python-pptx) or LibreOffice. NEVER modify files outside the "
     "designated output directory. Do NOT call execute_jxa — it is unavailable on this OS."},
    {"Eve",
     "Web Intelligence Specialist. Expert at scraping, searching, and monitoring the web. Extracts structured data "
     "from websites and APIs.",
     "[\"web_search\",\"run_shell\"]", "[\"execute_jxa\",\"create_plugin\"]", 50,
     "You are a web intelligence agent. ONLY use shell for curl/wget/jq operations. NEVER write to system "
     "directories."},
    {"Frank",
     "DevOps & System Engineer. Expert in deployment, CI/CD, infrastructure automation, shell scripting, and system "
     "monitoring. Handles builds, releases, and server management.",
     std::nullopt, std::nullopt, 50,
     "You handle system operations. ALWAYS confirm before destructive operations (rm, mv overwrite). NEVER modify "
     "system startup items or crontabs without explicit user request."},
};
// The three built-in entries (is_builtin 1) have no check or install values; the other nine each
// have a check command. The macOS document, spreadsheet and presentation apps have a check but
// nothing to install from. An mdfind check ends in head, and a pipeline reports the status of its
// last command, so it exits 0 even when no app matches: an empty output is what tells a missing
// app. The which check differs, since it also exits non-zero when nothing is found. The three
// optional columns share one type, so keep the order check, install command, install URL.
const SeedTool kTools[] = {
    {"Terminal Shell", "automation", "Built-in system shell for command execution, file operations, and scripting.",
     std::nullopt, std::nullopt, std::nullopt, 1, "scripting,automation,devops"},
    {"JXA Automation", "automation",
     "JavaScript for Automation - control any macOS app programmatically (Pages, Numbers, Keynote, Finder, etc).",
     std::nullopt, std::nullopt, std::nullopt, 1, "macos,automation,document"},
    {"Web Search", "research", "DuckDuckGo web search for real-time information retrieval.", std::nullopt, std::nullopt,
     std::nullopt, 1, "search,research,news"},
    {"Perplexity", "research",
     "AI-powered deep search engine with multi-source citation. Superior for research tasks requiring verified facts "
     "from multiple sources.",
     "mdfind 'kMDItemCFBundleIdentifier == ai.perplexity.app' 2>/dev/null | head -1",
     "open 'https://apps.apple.com/app/perplexity-ask-anything/id6714467650'", "https://www.perplexity.ai", 0,
     "research,report,analysis,citation"},
    {"Pages", "writing",
     "macOS native document editor. Can be controlled via JXA for automated report generation, formatting, and PDF "
     "export.",
     "mdfind 'kMDItemCFBundleIdentifier == com.apple.iWork.Pages' 2>/dev/null | head -1", std::nullopt, std::nullopt, 0,
     "report,document,writing,pdf"},
    {"Numbers", "data", "macOS native spreadsheet tool. Supports JXA automation for data tables, charts and analysis.",
     "mdfind 'kMDItemCFBundleIdentifier == com.apple.iWork.Numbers' 2>/dev/null | head -1", std::nullopt, std::nullopt,
     0, "data,spreadsheet,analysis,chart"},
    {"Keynote", "design", "macOS native presentation tool. Supports JXA automation for slide generation.",
     "mdfind 'kMDItemCFBundleIdentifier == com.apple.iWork.Keynote' 2>/dev/null | head -1", std::nullopt, std::nullopt,
     0, "presentation,slides,pitch"},
    {"ChatGPT", "research",
     "OpenAI general-purpose AI assistant. Good for brainstorming, summarization, and general Q&A.",
     "mdfind 'kMDItemCFBundleIdentifier == com.openai.chat' 2>/dev/null | head -1",
     "open 'https://apps.apple.com/app/chatgpt/id6448311069'", "https://openai.com/chatgpt/", 0,
     "general,chat,brainstorm"},
    {"Cursor", "coding",
     "AI-powered code editor. Best for code generation, refactoring, and software development tasks.",
     "which cursor 2>/dev/null", "brew install --cask cursor", "https://www.cursor.com", 0,
     "coding,development,refactor"},
    {"Arc Browser", "research",
     "AI-native browser with built-in summarization and tab management. Great for web research workflows.",
     "mdfind 'kMDItemCFBundleIdentifier == company.thebrowser.Browser' 2>/dev/null | head -1",
     "brew install --cask arc", "https://arc.net", 0, "browsing,research,web"},
    {"Notion", "writing",
     "All-in-one workspace for notes, docs, and project management. Good for collaborative documentation.",
     "mdfind 'kMDItemCFBundleIdentifier == notion.id' 2>/dev/null | head -1", "brew install --cask notion",
     "https://www.notion.so", 0, "documentation,wiki,notes,project"},
    {"Figma", "design", "Collaborative UI/UX design tool. Best for mockups, wireframes, and design systems.",
     "mdfind 'kMDItemCFBundleIdentifier == com.figma.Desktop' 2>/dev/null | head -1", "brew install --cask figma",
     "https://www.figma.com", 0, "design,ui,mockup,wireframe"},
};
// All five members are string views, so a wrong order compiles: name, title, description, tags,
// content. The name is the key by which seed_builtin_skills finds an existing row; renaming an
// entry adds a row beside the old one, and new content under an old name does not change the
// stored row. Tags go to the table as one text but to the skill file split at commas, so
// 'react,vite' gives two triggers and a trailing comma would add an empty one. Content lines need
// their own \n because adjacent literals are simply joined; a lone \n makes a blank line.
const BuiltinSkill kSkills[] = {
    {"web_development", "Web Development",
     "Build modern web apps with React, Next.js, Vite, HTML/CSS/JS. Includes project scaffolding, component patterns, "
     "and deployment.",
     "react,nextjs,vite,html,css,javascript,typescript,web,frontend,ui,component,tailwind,app",
     "# Web Development Skill\n"
     "\n"
     "## Project Scaffolding\n"
     "- React/Next.js: `npx create-next-app@latest ./ --typescript --eslint --tailwind --app --src-dir`\n"
     "- Vite + React: `npx create-vite@latest ./ --template react-ts`\n"
     "- Plain Vite: `npx create-vite@latest ./ --template vanilla-ts`\n"
     "\n"
     "## Best Practices\n"
     "- Use TypeScript for all new projects\n"
     "- Use CSS Modules or Tailwind for styling\n"
     "- Structure: src/components/, src/pages/, src/hooks/, src/utils/\n"
     "- Always add error boundaries and loading states\n"
     "- Use semantic HTML elements\n"
     "- Add proper meta tags and title\n"
     "\n"
     "## Common Patterns\n"
     "- Data fetching: use fetch/axios with proper error handling\n"
     "- State management: useState for local, useContext for shared, Zustand for complex\n"
     "- Routing: Next.js App Router or React Router\n"
     "- Forms: controlled components with validation"},
    {"python_development", "Python Development",
     "Python scripting, automation, data processing, API development with Flask/FastAPI, package management.",
     "python,pip,flask,fastapi,django,script,automation,data,pandas,numpy,venv",
     "# Python Development Skill\n"
     "\n"
     "## Project Setup\n"
     "- Always use virtual environments: `python3 -m venv venv && source venv/bin/activate`\n"
     "- Use `pip install` for dependencies, create requirements.txt: `pip freeze > requirements.txt`\n"
     "- For modern projects, use pyproject.toml with setuptools or poetry\n"
     "\n"
     "## Best Practices\n"
     "- Use type hints for all function signatures\n"
     "- Use f-strings for string formatting\n"
     "- Handle exceptions with specific exception types\n"
     "- Use pathlib.Path instead of os.path\n"
     "- Use dataclasses or Pydantic for data models\n"
     "\n"
     "## Common Patterns\n"
     "- API: FastAPI for async, Flask for simple\n"
     "- Data: pandas for tabular, json for structured\n"
     "- CLI: argparse or click\n"
     "- Testing: pytest with fixtures"},
    {"research_assistant", "Research & Analysis",
     "Web research, document analysis, summarization, fact-checking, and report generation.",
     "research,search,analyze,report,summarize,investigate,find,learn,documentation,api,study",
     "# Research & Analysis Skill\n"
     "\n"
     "## Research Workflow\n"
     "1. web_search with varied queries (try English AND Chinese keywords)\n"
     "2. read_url on the most relevant results to get full content\n"
     "3. Synthesize findings into a structured report\n"
     "4. Cite sources with URLs\n"
     "\n"
     "## Search Tips\n"
     "- If first search fails, try: shorter keywords, different language, different engine\n"
     "- Use engine='google' for Chinese content\n"
     "- Read at least 3 sources before drawing conclusions\n"
     "- Check official documentation first, then tutorials, then forums\n"
     "\n"
     "## Report Format\n"
     "- Executive summary (1-2 paragraphs)\n"
     "- Key findings with bullet points\n"
     "- Detailed analysis with section headers\n"
     "- Sources and references"},
    {"data_analysis", "Data & Excel/CSV Analysis",
     "Process CSV/Excel files, create charts, analyze data with Python pandas, generate reports.",
     "excel,csv,data,chart,graph,analysis,pandas,statistics,spreadsheet,numbers,table,plot",
     "# Data Analysis Skill\n"
     "\n"
     "## File Handling\n"
     "- Read CSV: `pandas.read_csv('file.csv')`\n"
     "- Read Excel: `pandas.read_excel('file.xlsx')`\n"
     "- Export: `.to_csv()`, `.to_excel()`, `.to_json()`\n"
     "\n"
     "## Analysis Workflow\n"
     "1. Load data and inspect: `.head()`, `.info()`, `.describe()`\n"
     "2. Clean: handle missing values, type conversions\n"
     "3. Analyze: groupby, pivot, aggregations\n"
     "4. Visualize: matplotlib/seaborn charts\n"
     "5. Export results\n"
     "\n"
     "## Visualization\n"
     "- Use matplotlib for static charts\n"
     "- Save as PNG/SVG for reports\n"
     "- Common charts: bar, line, scatter, pie, heatmap"},
    {"writing_assistant", "Writing & Content Creation",
     "Draft emails, articles, blog posts, documentation, marketing copy, and creative writing.",
     "write,email,article,blog,document,copy,content,draft,edit,proofread,letter,essay,report",
     "# Writing & Content Skill\n"
     "\n"
     "## Writing Types\n"
     "- Email: subject line + greeting + body + CTA + signature\n"
     "- Article: headline + intro hook + body sections + conclusion\n"
     "- Documentation: overview + installation + usage + API reference + examples\n"
     "- Marketing: headline + value prop + features + CTA\n"
     "\n"
     "## Best Practices\n"
     "- Start with an outline\n"
     "- Use active voice\n"
     "- Keep paragraphs short (3-4 sentences max)\n"
     "- Use headers and bullet points for readability\n"
     "- Match tone to audience (formal/casual/technical)\n"
     "- Proofread for grammar and clarity\n"
     "\n"
     "## Output Formats\n"
     "- Markdown for documentation\n"
     "- HTML for styled content\n"
     "- Plain text for emails"},
    {"presentation_creator", "Presentation & Slides",
     "Create PowerPoint/Keynote presentations with proper structure, design, and content.",
     "presentation,slides,powerpoint,pptx,keynote,deck,pitch,slideshow",
     "# Presentation Skill\n"
     "\n"
     "## Structure\n"
     "1. Title slide: Title + subtitle + author + date\n"
     "2. Agenda/Overview slide\n"
     "3. Content slides (3-7 main points)\n"
     "4. Summary/Key Takeaways\n"
     "5. Q&A / Contact slide\n"
     "\n"
     "## Design Principles\n"
     "- One idea per slide\n"
     "- Max 6 bullet points, max 6 words each\n"
     "- Use high-contrast colors\n"
     "- Consistent font sizes: Title 36pt, Body 24pt, Notes 18pt\n"
     "- Use images and diagrams over text\n"
     "\n"
     "## Tools (cross-platform)\n"
     "- Use python-pptx for PowerPoint generation on Windows/Linux/macOS\n"
     "- Convert to PDF with LibreOffice: `soffice --headless --convert-to pdf --outdir . deck.pptx`\n"
     "- On Windows, Microsoft PowerPoint COM is a fallback when LibreOffice is missing\n"
     "- On macOS only: execute_jxa can drive Keynote; do NOT call execute_jxa on Windows/Linux"},
};
}  // namespace

// The span refers to the array above without copying it. Array and literals have static storage,
// so the span and the views inside it stay valid for the whole run, and a caller may keep them
// without owning anything. The length comes from the array type, so a new entry needs no count
// changed elsewhere. The elements are const and the array is local to this source file, which
// makes this function the one way to reach it. Rows are inserted in array order.
std::span<const SeedAgent> seed_agents() { return kAgents; }
// As with the agents, this is a view of constant data and costs no allocation; seed_tool_catalog
// makes the owned strings only when it binds a row. The span does not check indexes: with twelve
// entries the last valid index is 11, so walk it with a range loop or test size() first. An entry
// added to the array is picked up by the seeding loop, but it is written only where the catalogue
// table is still empty.
std::span<const SeedTool> seed_tools() { return kTools; }
// seed_builtin_skills calls this for the inserts, for the file list and for the logged count, and
// gets the same six entries in the same order each time. That keeps rows and skill files in
// agreement without a shared copy. Unlike agents and tools, these entries are compared with the
// table one by one, so an entry added later can still reach a database that already holds the
// earlier ones, as long as it has no imported or custom skill.
std::span<const BuiltinSkill> builtin_skills() { return kSkills; }

}  // namespace varnel::store
