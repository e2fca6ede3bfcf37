/*
 * Turns a JSON description into a running simulated desktop, in two stages. The record readers
 * first parse the text into plain Doc structs, where an absent key stays an empty optional;
 * build_desktop then replays those structs as calls on a new Desktop. The order of the calls
 * matters: windows are created from the back of the list to the front so that owners exist before
 * the windows they own, and activation comes after all of them. Failures travel as strings, and
 * the file functions put the file's name in front.
 */
#include "sim/desktop/scenario.hpp"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"
#include "support/numeric.hpp"
#include "support/own_file.hpp"

namespace kelo::sim::desktop {

namespace json_read = support::json_read;
using support::err;

namespace {

// An empty optional means that build makes no call for it, so the Element keeps its own default.
// Only control_type has a default here, because an element cannot be added without one.
struct ElementDoc {
    std::string control_type = "pane";
    std::optional<std::string> name;
    std::optional<std::string> automation_id;
    std::optional<std::string> class_name;
    std::optional<std::array<std::int32_t, 4>> rect;
    std::optional<bool> enabled;
    std::optional<bool> offscreen;
    std::optional<bool> focusable;
    std::optional<bool> editable;
    std::optional<std::string> value;
    std::optional<std::array<std::uint8_t, 3>> fill;
    std::optional<std::vector<PatternId>> patterns;
    // A struct may hold a vector of itself while still incomplete (allowed since C++17), which
    // gives the tree its depth without pointers.
    std::optional<std::vector<ElementDoc>> children;
};

struct WindowDoc {
    // A label used only within the scenario, so that another window's owner can refer to it; the
    // real handle is assigned when the window is created.
    std::optional<std::string> id;
    std::string title;
    std::optional<std::string> class_name;
    std::optional<std::uint32_t> pid;
    std::optional<std::array<std::int32_t, 4>> rect;
    std::optional<std::array<std::int32_t, 4>> frame;  // left, top, right, bottom
    std::optional<bool> visible;
    std::optional<bool> minimized;
    std::optional<bool> maximized;
    std::optional<bool> topmost;
    std::optional<std::string> owner;
    std::optional<bool> foreground;
    std::optional<std::array<std::uint8_t, 3>> fill;
    std::optional<std::string> control_type;
    std::optional<std::vector<ElementDoc>> elements;
};

struct ProcessDoc {
    std::uint32_t pid = 0;
    std::string executable;
    std::optional<bool> refuse_query;
};

struct ProgramDoc {
    std::string name;
    std::string executable;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> delay_ms;
    // When absent, build_desktop gives the program a window titled with the program's name.
    std::optional<WindowDoc> window;
};

struct RegistryDoc {
    std::string key;
    std::string name;
    std::optional<std::string> type;
    std::string data;
};

struct ScreenDoc {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct DesktopDoc {
    std::optional<ScreenDoc> screen;
    std::optional<std::vector<ProcessDoc>> processes;
    std::optional<std::vector<WindowDoc>> windows;
    std::optional<std::vector<ProgramDoc>> programs;
    std::optional<std::vector<RegistryDoc>> registry;
    std::optional<std::string> machine_guid;
    // Applied after the desktop is created with machine_guid, so when both are given the value is
    // removed.
    std::optional<bool> no_machine_guid;
};

const json_read::Reader<ElementDoc>& element_reader() {
    // The element record holds a list of itself: the reader refers to itself through a cell
    // that lives as long as the process.
    static const auto* reader = [] {
        // The cell is still empty when self is built. The lambda only stores the pointer and looks
        // inside when a child list is read, so nothing may be read before *cell is assigned below.
        // The cell is on the heap and never deleted, which keeps that pointer valid for every
        // later read.
        auto* cell = new std::optional<json_read::Reader<ElementDoc>>();
        json_read::Reader<ElementDoc> self([cell](json_read::ValueRef v, const json_read::Context& c) {
            return (**cell).read(v, c);
        });
        const auto patterns = json_read::words<PatternId>({{"invoke", PatternId::invoke},
                                                           {"value", PatternId::value},
                                                           {"expand_collapse", PatternId::expand_collapse},
                                                           {"selection_item", PatternId::selection_item}});
        *cell = json_read::as_reader(json_read::Record<ElementDoc>("struct SimElement")
                                         .defaulted("control_type", &ElementDoc::control_type)
                                         .optional("name", &ElementDoc::name)
                                         .optional("automation_id", &ElementDoc::automation_id)
                                         .optional("class_name", &ElementDoc::class_name)
                                         .optional("rect", &ElementDoc::rect)
                                         .optional("enabled", &ElementDoc::enabled)
                                         .optional("offscreen", &ElementDoc::offscreen)
                                         .optional("focusable", &ElementDoc::focusable)
                                         .optional("editable", &ElementDoc::editable)
                                         .optional("value", &ElementDoc::value)
                                         .optional("fill", &ElementDoc::fill)
                                         .optional("patterns", &ElementDoc::patterns, json_read::list(patterns))
                                         .optional("children", &ElementDoc::children, json_read::list(self))
                                         .object_only());
        return cell;
    }();
    // Two steps: the static pointer leads to the optional, and the optional to the reader.
    return **reader;
}

// Used both for the window list and for a program's window, so the two accept the same keys.
json_read::Record<WindowDoc> window_record() {
    return json_read::Record<WindowDoc>("struct SimWindow")
        .optional("id", &WindowDoc::id)
        .required("title", &WindowDoc::title)
        .optional("class_name", &WindowDoc::class_name)
        .optional("pid", &WindowDoc::pid)
        .optional("rect", &WindowDoc::rect)
        .optional("frame", &WindowDoc::frame)
        .optional("visible", &WindowDoc::visible)
        .optional("minimized", &WindowDoc::minimized)
        .optional("maximized", &WindowDoc::maximized)
        .optional("topmost", &WindowDoc::topmost)
        .optional("owner", &WindowDoc::owner)
        .optional("foreground", &WindowDoc::foreground)
        .optional("fill", &WindowDoc::fill)
        .optional("control_type", &WindowDoc::control_type)
        .optional("elements", &WindowDoc::elements, json_read::list(element_reader()))
        .object_only();
}

json_read::Record<DesktopDoc> desktop_record() {
    const auto screen = json_read::Record<ScreenDoc>("struct SimScreen")
                            .required("width", &ScreenDoc::width)
                            .required("height", &ScreenDoc::height)
                            .object_only();
    const auto process = json_read::Record<ProcessDoc>("struct SimProcess")
                             .required("pid", &ProcessDoc::pid)
                             .required("executable", &ProcessDoc::executable)
                             .optional("refuse_query", &ProcessDoc::refuse_query)
                             .object_only();
    const auto program = json_read::Record<ProgramDoc>("struct SimProgram")
                             .required("name", &ProgramDoc::name)
                             .required("executable", &ProgramDoc::executable)
                             .optional("pid", &ProgramDoc::pid)
                             .optional("delay_ms", &ProgramDoc::delay_ms)
                             .optional("window", &ProgramDoc::window, window_record())
                             .object_only();
    const auto value = json_read::Record<RegistryDoc>("struct SimRegistryValue")
                           .required("key", &RegistryDoc::key)
                           .required("name", &RegistryDoc::name)
                           .optional("type", &RegistryDoc::type)
                           .required("data", &RegistryDoc::data)
                           .object_only();
    return json_read::Record<DesktopDoc>("struct SimDesktop")
        .optional("screen", &DesktopDoc::screen, screen)
        .optional("processes", &DesktopDoc::processes, json_read::list(process))
        .optional("windows", &DesktopDoc::windows, json_read::list(window_record()))
        .optional("programs", &DesktopDoc::programs, json_read::list(program))
        .optional("registry", &DesktopDoc::registry, json_read::list(value))
        .optional("machine_guid", &DesktopDoc::machine_guid)
        .optional("no_machine_guid", &DesktopDoc::no_machine_guid)
        .object_only();
}

Rect rect_of(const std::array<std::int32_t, 4>& r) { return Rect{r[0], r[1], r[2], r[3]}; }
Rgb rgb_of(const std::array<std::uint8_t, 3>& c) { return Rgb{c[0], c[1], c[2]}; }

// Fills an element that already exists. A child is first added with its control type and then
// filled by the same function, so a whole subtree is finished before the next sibling starts and
// siblings keep their listed order.
void build(Element& e, const ElementDoc& doc) {
    if (doc.name) e.set_name(*doc.name);
    if (doc.automation_id) e.set_automation_id(*doc.automation_id);
    if (doc.class_name) e.set_class_name(*doc.class_name);
    if (doc.rect) e.set_rect(rect_of(*doc.rect));
    if (doc.enabled) e.set_enabled(*doc.enabled);
    if (doc.offscreen) e.set_offscreen(*doc.offscreen);
    if (doc.focusable) e.set_focusable(*doc.focusable);
    if (doc.editable) e.set_editable(*doc.editable);
    if (doc.value) e.set_value(*doc.value);
    if (doc.fill) e.set_fill(rgb_of(*doc.fill));
    // value_or turns an absent list into an empty one, so the loop needs no separate check; the
    // copy it returns lives until the loop ends.
    for (PatternId p : doc.patterns.value_or(std::vector<PatternId>{})) e.support(p);
    for (const ElementDoc& child : doc.children.value_or(std::vector<ElementDoc>{})) {
        build(e.add(child.control_type), child);
    }
}

// Covers only what a WindowSpec is given here. The id, owner, foreground and elements of a listed
// window are handled by build_desktop and build_tree, since they need other windows or a handle.
WindowSpec spec_of(const WindowDoc& doc) {
    WindowSpec window_spec;
    window_spec.title = doc.title;
    window_spec.class_name = doc.class_name.value_or("");
    window_spec.process_id = doc.pid.value_or(0);
    // Position, frame, fill and root control type are set only when given, so WindowSpec's own
    // defaults stand otherwise. The flags below get explicit defaults: visible, but not minimized,
    // maximized or topmost.
    if (doc.rect) window_spec.rect = rect_of(*doc.rect);
    if (doc.frame) window_spec.frame = Insets{(*doc.frame)[0], (*doc.frame)[1], (*doc.frame)[2], (*doc.frame)[3]};
    window_spec.visible = doc.visible.value_or(true);
    window_spec.minimized = doc.minimized.value_or(false);
    window_spec.maximized = doc.maximized.value_or(false);
    window_spec.topmost = doc.topmost.value_or(false);
    if (doc.fill) window_spec.fill = rgb_of(*doc.fill);
    if (doc.control_type) window_spec.root_control_type = *doc.control_type;
    return window_spec;
}

// Needs a window that has already been added, because the listed elements go directly under its
// root element.
void build_tree(Desktop& desktop, Hwnd window, const WindowDoc& doc) {
    for (const ElementDoc& element : doc.elements.value_or(std::vector<ElementDoc>{})) {
        build(desktop.root(window).add(element.control_type), element);
    }
}

support::Result<std::shared_ptr<Desktop>, std::string> build_desktop(const DesktopDoc& doc) {
    // The program runs on this desktop for as long as it is left running.
    Desktop::Options options{.journal_limit = kJournalLimit};
    if (doc.screen) {
        // Refused before the desktop is created; zero counts as bad too, so 0 by 1080 fails.
        if (doc.screen->width <= 0 || doc.screen->height <= 0) return err(std::string("the screen needs a positive size"));
        options.screen_width = doc.screen->width;
        options.screen_height = doc.screen->height;
    }
    options.machine_guid = doc.machine_guid;
    auto desktop = Desktop::create(std::move(options));
    // Must come after create, so there is a value to remove, and before the registry entries
    // below, so a MachineGuid listed there is still set.
    if (doc.no_machine_guid.value_or(false)) desktop->remove_machine_guid();
    for (const ProcessDoc& p : doc.processes.value_or(std::vector<ProcessDoc>{})) {
        desktop->add_process(p.pid, p.executable);
        // The process is added first, because the refusal refers to it by pid.
        if (p.refuse_query.value_or(false)) desktop->refuse_process_query(p.pid);
    }

    // Listed front to back: created back to front, so the first listed ends in front.
    const auto windows = doc.windows.value_or(std::vector<WindowDoc>{});
    // Holds only the windows created so far, which are those further back in the list. An owner
    // listed in front of its window, or a window naming itself, is therefore not found.
    std::map<std::string, Hwnd> by_id;
    // Indexed by position in the list, not by order of creation, so the later loops can pair
    // windows[i] with handles[i].
    std::vector<Hwnd> handles(windows.size(), kNoWindow);
    std::optional<Hwnd> foreground;
    // The test compares before it decrements, so the body sees size-1 down to 0 and the unsigned
    // index never wraps inside the loop. With three windows, i runs 2, 1, 0; with none, the body
    // does not run.
    for (std::size_t i = windows.size(); i-- > 0;) {
        const WindowDoc& w = windows[i];
        WindowSpec window_spec = spec_of(w);
        // Creation must not choose the active window; that is decided once, after the loop.
        window_spec.activate = false;
        if (w.owner) {
            auto owner = by_id.find(*w.owner);
            if (owner == by_id.end()) {
                return err("window \"" + w.title + "\": its owner \"" + *w.owner + "\" must be listed after it (behind it)");
            }
            window_spec.owner = owner->second;
        }
        handles[i] = desktop->add_window(std::move(window_spec));
        // emplace reports false when the id is already taken, which is how duplicates are caught.
        // Windows without an id are not entered and so cannot be named as owners.
        if (w.id && !by_id.emplace(*w.id, handles[i]).second) return err("window id \"" + *w.id + "\" is given twice");
        build_tree(*desktop, handles[i], w);
        if (w.foreground.value_or(false)) {
            if (foreground) return err(std::string("only one window can be in the foreground"));
            foreground = handles[i];
        }
    }
    // With no window marked, the frontmost one that is visible and not minimized is chosen. If
    // none qualifies, nothing is activated.
    if (!foreground) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i].visible.value_or(true) && !windows[i].minimized.value_or(false)) {
                foreground = handles[i];
                break;
            }
        }
    }
    if (foreground) {
        // Activating changes the z-order; the listed order is what the file says.
        desktop->activate(*foreground);
        // Raises the windows from last to first. For A, B, C with B in the foreground, B is
        // activated, then C, B and A are raised in turn, so A is raised last.
        for (std::size_t i = handles.size(); i-- > 0;) desktop->bring_window_to_top(handles[i]);
    }

    for (const ProgramDoc& p : doc.programs.value_or(std::vector<ProgramDoc>{})) {
        Program program;
        program.name = p.name;
        program.executable_path = p.executable;
        program.process_id = p.pid.value_or(0);
        // A program's window is only described here, not created: the spec is stored with the
        // program.
        program.window = p.window ? spec_of(*p.window) : WindowSpec{.title = p.name};
        // delay_ms is unsigned 64-bit but the duration is built from a signed 64-bit count, so a
        // value above the signed maximum must not be converted by a plain cast, which would make
        // it negative.
        if (p.delay_ms) program.delay = std::chrono::milliseconds(support::saturating_cast<std::int64_t>(*p.delay_ms));
        desktop->install_program(std::move(program));
    }
    for (const RegistryDoc& r : doc.registry.value_or(std::vector<RegistryDoc>{})) {
        // Entries are set in listed order, so for a key and name given twice, in whatever case,
        // the last one wins. An entry with an unknown hive is skipped without an error.
        desktop->set_registry_value(r.key, r.name, r.type.value_or("REG_SZ"), r.data);
    }
    return desktop;
}

}  // namespace

support::Result<std::shared_ptr<Desktop>, std::string> desktop_from_json(std::string_view text) {
    // Built on the first call and shared by later ones; initialization of a function-local static
    // is thread-safe.
    static const auto reader = desktop_record();
    auto doc = json_read::read_text(text, reader);
    if (!doc) return err(doc.error().text());
    return build_desktop(*doc);
}

support::Result<std::string, std::string> read_scenario_file(const std::filesystem::path& file) {
    // The size limit is passed to the reader itself, so an oversized file fails here as a read
    // error, before parsing starts.
    auto text = support::read_own_file(file, kMaxScenarioBytes);
    if (text) return std::move(*text);
    // A folder is no more a scenario than a FIFO or a device is.
    const std::error_code why = text.error() == std::errc::is_a_directory ? support::not_a_regular_file() : text.error();
    return err(file.string() + ": " + why.message());
}

support::Result<std::shared_ptr<Desktop>, std::string> load_desktop(const std::filesystem::path& file) {
    // Returns early on a read failure, whose message already begins with the file's name. Only
    // parse and build errors get the prefix below, so the name appears once in either case.
    KELO_TRY(text, read_scenario_file(file));
    auto desktop = desktop_from_json(text);
    if (!desktop) return err(file.string() + ": " + desktop.error());
    return desktop;
}

}  // namespace kelo::sim::desktop
