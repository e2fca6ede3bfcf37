// UI Automation (COM) as the program uses it. Each object stands for one COM reference: it is
// released when the last owner drops it. Every object belongs to the thread that created it;
// a call from any other thread fails with hr::wrong_thread.
//
// A call that reports success may still return no object (a null pointer), exactly as COM
// does (FindFirst that finds nothing, GetCurrentPattern for a pattern the element lacks);
// callers decide what that means.
//
// The usual order on one blocking worker thread:
//   platform::api().co_initialize_ex(ComApartment::multithreaded);   // result ignored
//   auto automation = platform::api().create_ui_automation();          // CoCreateInstance
//   auto walker = (*automation)->control_view_walker();
//   auto root = (*automation)->element_from_handle(hwnd);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.hpp"
#include "support/result.hpp"

namespace kelo::platform {

enum class ComApartment : std::uint32_t {
    multithreaded = 0x0,     // COINIT_MULTITHREADED
    apartment_threaded = 0x2 // COINIT_APARTMENTTHREADED
};

// UIA_*PropertyId.
enum class PropertyId : std::int32_t {
    process_id = 30002,
    name = 30005,
    automation_id = 30011,
    class_name = 30012,
    control_type = 30003,
    localized_control_type = 30004,
    is_enabled = 30010,
    is_offscreen = 30022,
    bounding_rectangle = 30001,
};

// UIA_*PatternId.
enum class PatternId : std::int32_t {
    invoke = 10000,
    value = 10002,
    expand_collapse = 10005,
    selection_item = 10010,
};

// TreeScope.
enum class TreeScope : std::int32_t {
    element = 0x1,
    children = 0x2,
    descendants = 0x4,
    subtree = 0x7,
};

template <class T>
using ComResult = support::Result<std::shared_ptr<T>, Error>;

class UiaElement;

// IUIAutomationCondition: opaque to the caller.
class UiaCondition {
public:
    virtual ~UiaCondition() = default;
};

class InvokePattern {
public:
    virtual ~InvokePattern() = default;
    virtual support::Result<void, Error> invoke() = 0;
};

class ValuePattern {
public:
    virtual ~ValuePattern() = default;
    // The text arrives as the system string (BSTR) the caller allocated.
    virtual support::Result<void, Error> set_value(std::u16string_view value) = 0;
};

class ExpandCollapsePattern {
public:
    virtual ~ExpandCollapsePattern() = default;
    virtual support::Result<void, Error> expand() = 0;
};

class SelectionItemPattern {
public:
    virtual ~SelectionItemPattern() = default;
    virtual support::Result<void, Error> select() = 0;
};

// The IUnknown that GetCurrentPattern returns; QueryInterface turns it into the pattern
// interface (hr::no_interface when it is another pattern; success with null is possible).
class UiaPatternObject {
public:
    virtual ~UiaPatternObject() = default;
    virtual ComResult<InvokePattern> query_invoke_pattern() = 0;
    virtual ComResult<ValuePattern> query_value_pattern() = 0;
    virtual ComResult<ExpandCollapsePattern> query_expand_collapse_pattern() = 0;
    virtual ComResult<SelectionItemPattern> query_selection_item_pattern() = 0;
};

// IUIAutomationElement: each property read is its own cross-process call, able to fail.
class UiaElement {
public:
    virtual ~UiaElement() = default;

    virtual support::Result<std::u16string, Error> current_name() = 0;
    virtual support::Result<std::u16string, Error> current_automation_id() = 0;
    virtual support::Result<std::u16string, Error> current_class_name() = 0;
    virtual support::Result<std::u16string, Error> current_localized_control_type() = 0;
    virtual support::Result<bool, Error> current_is_enabled() = 0;
    virtual support::Result<bool, Error> current_is_offscreen() = 0;
    virtual support::Result<Rect, Error> current_bounding_rectangle() = 0;
    virtual support::Result<std::int32_t, Error> current_process_id() = 0;

    // FindFirst(scope, condition).
    virtual ComResult<UiaElement> find_first(TreeScope scope, const std::shared_ptr<UiaCondition>& condition) = 0;
    // GetCurrentPattern(id): null on success when the element does not offer the pattern.
    virtual ComResult<UiaPatternObject> get_current_pattern(PatternId pattern) = 0;
    // SetFocus.
    virtual support::Result<void, Error> set_focus() = 0;
};

// IUIAutomationTreeWalker.
class UiaTreeWalker {
public:
    virtual ~UiaTreeWalker() = default;
    // Null on success when there is no child / no further sibling.
    virtual ComResult<UiaElement> get_first_child_element(const std::shared_ptr<UiaElement>& element) = 0;
    virtual ComResult<UiaElement> get_next_sibling_element(const std::shared_ptr<UiaElement>& element) = 0;
};

// IUIAutomation (the CUIAutomation object).
class UiAutomation {
public:
    virtual ~UiAutomation() = default;

    virtual ComResult<UiaTreeWalker> control_view_walker() = 0;  // get_ControlViewWalker
    virtual ComResult<UiaElement> element_from_handle(Hwnd window) = 0;
    virtual ComResult<UiaElement> element_from_point(Point point) = 0;
    // CreatePropertyCondition with a text variant (the three text properties).
    virtual ComResult<UiaCondition> create_property_condition(PropertyId property, std::u16string_view value) = 0;
    virtual ComResult<UiaCondition> create_and_condition(const std::shared_ptr<UiaCondition>& first,
                                                          const std::shared_ptr<UiaCondition>& second) = 0;
};

class UiaApi {
public:
    virtual ~UiaApi() = default;

    // CoInitializeEx for the calling thread: hr::ok the first time, hr::s_false when already
    // initialised in that apartment, hr::changed_mode when initialised in the other one.
    virtual HResult co_initialize_ex(ComApartment apartment) = 0;
    // CoCreateInstance(CLSID_CUIAutomation, CLSCTX_INPROC_SERVER, IID_IUIAutomation) on the
    // calling thread (hr::not_initialized when COM was never initialised there).
    virtual ComResult<UiAutomation> create_ui_automation() = 0;
};

}  // namespace kelo::platform
