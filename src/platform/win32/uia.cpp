// UI Automation on Windows: COM initialisation, the CUIAutomation object, and the seam's
// objects over the COM references (one reference each, released with the object). Every object
// answers only on the thread that created it, as the seam asks.
#include <thread>
#include <utility>

#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"
#include "platform/win32/uia_com.hpp"

namespace kelo::platform::win32 {

using support::err;

namespace com {
namespace {

// One COM reference.
template <class T>
class Ref {
public:
    // Takes over the reference the caller already holds, without AddRef; adding one here would
    // leak the object.
    explicit Ref(T* pointer) : pointer_(pointer) {}
    // A copy would release the same single reference a second time, so a Ref can be neither copied
    // nor assigned.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (pointer_) pointer_->Release();
    }
    T* operator->() const { return pointer_; }
    T* get() const { return pointer_; }

private:
    T* pointer_;
};

// The thread an object was created on, and the check every call makes.
class Owned {
protected:
    bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

private:
    // The initialiser runs as each object is built, so the thread that builds the wrapper becomes
    // its owner, with nothing to pass in.
    std::thread::id owner_ = std::this_thread::get_id();
};

Error failure(HRESULT code) { return Error{static_cast<HResult>(code)}; }
Error wrong_thread() { return Error{hr::wrong_thread}; }

// A BSTR the callee filled, as text; freed here.
support::Result<std::u16string, Error> take_text(HRESULT code, BSTR text) {
    // A callee may have set the text before failing, so it is freed on this path too;
    // SysFreeString ignores null.
    if (FAILED(code)) {
        SysFreeString(text);
        return err(failure(code));
    }
    // The length comes from the BSTR's own prefix, not from a search for a terminator, so text
    // with a NUL inside stays whole. A null BSTR is a valid empty string.
    std::u16string result = text ? detail::units(text, SysStringLen(text)) : std::u16string();
    SysFreeString(text);
    return result;
}

// A caller's text as a BSTR for one call.
class SystemString {
public:
    explicit SystemString(std::u16string_view text) {
        const std::wstring wide = detail::wide(text);
        // Allocated with an explicit length, so a NUL inside the text does not cut it short. The
        // BSTR is a copy of its own, and the temporary wide string may end with the constructor.
        text_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    SystemString(const SystemString&) = delete;
    SystemString& operator=(const SystemString&) = delete;
    ~SystemString() { SysFreeString(text_); }
    // Lends the BSTR; the destructor still frees it, so a callee must not.
    BSTR get() const { return text_; }

private:
    BSTR text_ = nullptr;
};

class ConditionObject final : public UiaCondition, Owned {
public:
    explicit ConditionObject(Condition* condition) : condition_(condition) {}
    // Lends the pointer without adding a reference: it is good only while this object lives, which
    // the caller's shared_ptr ensures during find_first and create_and_condition.
    Condition* get() const { return condition_.get(); }

private:
    Ref<Condition> condition_;
};

class Invoke final : public platform::InvokePattern, Owned {
public:
    // The pattern arrives from PatternObject::query with a reference already counted for it, which
    // pattern_ now owns. The other three pattern classes work the same way.
    explicit Invoke(com::InvokePattern* pattern) : pattern_(pattern) {}
    support::Result<void, Error> invoke() override {
        if (!on_owner_thread()) return err(wrong_thread());
        // FAILED tests only the sign of the code, so success codes other than S_OK, such as
        // S_FALSE, count as done.
        if (const HRESULT code = pattern_->Invoke(); FAILED(code)) return err(failure(code));
        return {};
    }

private:
    Ref<com::InvokePattern> pattern_;
};

class Value final : public platform::ValuePattern, Owned {
public:
    explicit Value(com::ValuePattern* pattern) : pattern_(pattern) {}
    support::Result<void, Error> set_value(std::u16string_view value) override {
        if (!on_owner_thread()) return err(wrong_thread());
        // Declared before the call so that the BSTR outlives it and is freed on both the error and
        // the success path.
        SystemString text(value);
        if (const HRESULT code = pattern_->SetValue(text.get()); FAILED(code)) return err(failure(code));
        return {};
    }

private:
    Ref<com::ValuePattern> pattern_;
};

class ExpandCollapse final : public platform::ExpandCollapsePattern, Owned {
public:
    explicit ExpandCollapse(com::ExpandCollapsePattern* pattern) : pattern_(pattern) {}
    support::Result<void, Error> expand() override {
        if (!on_owner_thread()) return err(wrong_thread());
        if (const HRESULT code = pattern_->Expand(); FAILED(code)) return err(failure(code));
        return {};
    }

private:
    Ref<com::ExpandCollapsePattern> pattern_;
};

class SelectionItem final : public platform::SelectionItemPattern, Owned {
public:
    explicit SelectionItem(com::SelectionItemPattern* pattern) : pattern_(pattern) {}
    support::Result<void, Error> select() override {
        if (!on_owner_thread()) return err(wrong_thread());
        if (const HRESULT code = pattern_->Select(); FAILED(code)) return err(failure(code));
        return {};
    }

private:
    Ref<com::SelectionItemPattern> pattern_;
};

class PatternObject final : public UiaPatternObject, Owned {
public:
    // Holds the pattern as a plain IUnknown; which pattern it really is shows only when one of the
    // query methods asks for its interface.
    explicit PatternObject(IUnknown* object) : object_(object) {}

    ComResult<platform::InvokePattern> query_invoke_pattern() override {
        return query<platform::InvokePattern, com::InvokePattern, Invoke>(kIidInvokePattern);
    }
    ComResult<platform::ValuePattern> query_value_pattern() override {
        return query<platform::ValuePattern, com::ValuePattern, Value>(kIidValuePattern);
    }
    ComResult<platform::ExpandCollapsePattern> query_expand_collapse_pattern() override {
        return query<platform::ExpandCollapsePattern, com::ExpandCollapsePattern, ExpandCollapse>(
            kIidExpandCollapsePattern);
    }
    ComResult<platform::SelectionItemPattern> query_selection_item_pattern() override {
        return query<platform::SelectionItemPattern, com::SelectionItemPattern, SelectionItem>(
            kIidSelectionItemPattern);
    }

private:
    // Seam is the interface handed to the caller, Com the COM interface that iid names, and Object
    // the wrapper joining them. Com and iid must belong together: the result passes through void*,
    // so the compiler cannot notice a mismatch.
    template <class Seam, class Com, class Object>
    ComResult<Seam> query(const GUID& iid) {
        if (!on_owner_thread()) return err(wrong_thread());
        void* found = nullptr;
        // QueryInterface adds a reference for the pointer it returns. The new wrapper takes that
        // one while object_ keeps its own, so the pattern may outlive this object. An interface
        // the object lacks is an error here, not a null result.
        const HRESULT code = object_->QueryInterface(iid, &found);
        if (FAILED(code)) return err(failure(code));
        if (!found) return std::shared_ptr<Seam>();
        return std::shared_ptr<Seam>(std::make_shared<Object>(static_cast<Com*>(found)));
    }

    Ref<IUnknown> object_;
};

class ElementObject final : public UiaElement, Owned {
public:
    explicit ElementObject(Element* element) : element_(element) {}
    Element* get() const { return element_.get(); }

    // The four text properties differ only in the getter, so each passes its member pointer to
    // text, which does the thread check, the call and the freeing. The two flags go through flag
    // likewise.
    support::Result<std::u16string, Error> current_name() override { return text(&Element::get_CurrentName); }
    support::Result<std::u16string, Error> current_automation_id() override {
        return text(&Element::get_CurrentAutomationId);
    }
    support::Result<std::u16string, Error> current_class_name() override {
        return text(&Element::get_CurrentClassName);
    }
    support::Result<std::u16string, Error> current_localized_control_type() override {
        return text(&Element::get_CurrentLocalizedControlType);
    }
    support::Result<bool, Error> current_is_enabled() override { return flag(&Element::get_CurrentIsEnabled); }
    support::Result<bool, Error> current_is_offscreen() override { return flag(&Element::get_CurrentIsOffscreen); }

    support::Result<Rect, Error> current_bounding_rectangle() override {
        if (!on_owner_thread()) return err(wrong_thread());
        RECT r{};
        if (const HRESULT code = element_->get_CurrentBoundingRectangle(&r); FAILED(code)) return err(failure(code));
        // The four values are edges, not a position and a size: left 100 and right 300 mean a
        // width of 200.
        return Rect{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                    static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)};
    }

    support::Result<std::int32_t, Error> current_process_id() override {
        if (!on_owner_thread()) return err(wrong_thread());
        int id = 0;
        if (const HRESULT code = element_->get_CurrentProcessId(&id); FAILED(code)) return err(failure(code));
        return static_cast<std::int32_t>(id);
    }

    // Defined further down, since it needs element_result and ours, and element_result in turn
    // builds an ElementObject.
    ComResult<UiaElement> find_first(TreeScope scope, const std::shared_ptr<UiaCondition>& condition) override;

    ComResult<UiaPatternObject> get_current_pattern(PatternId pattern) override {
        if (!on_owner_thread()) return err(wrong_thread());
        IUnknown* object = nullptr;
        const HRESULT code = element_->GetCurrentPattern(static_cast<int>(pattern), &object);
        if (FAILED(code)) return err(failure(code));
        // An element without the pattern can answer with success and a null object. That becomes
        // an empty pointer inside a successful result, so callers must check for an error and then
        // for null.
        if (!object) return std::shared_ptr<UiaPatternObject>();
        return std::shared_ptr<UiaPatternObject>(std::make_shared<PatternObject>(object));
    }

    support::Result<void, Error> set_focus() override {
        if (!on_owner_thread()) return err(wrong_thread());
        if (const HRESULT code = element_->SetFocus(); FAILED(code)) return err(failure(code));
        return {};
    }

private:
    support::Result<std::u16string, Error> text(HRESULT (__stdcall Element::*read)(BSTR*)) {
        if (!on_owner_thread()) return err(wrong_thread());
        // Starts as null so that take_text has something valid to free when the getter fails
        // without setting it.
        BSTR value = nullptr;
        // Calling through a member pointer still dispatches virtually, so the COM object's own
        // implementation runs.
        const HRESULT code = (element_.get()->*read)(&value);
        return take_text(code, value);
    }

    support::Result<bool, Error> flag(HRESULT (__stdcall Element::*read)(BOOL*)) {
        if (!on_owner_thread()) return err(wrong_thread());
        BOOL value = FALSE;
        if (const HRESULT code = (element_.get()->*read)(&value); FAILED(code)) return err(failure(code));
        // BOOL is an int in which any nonzero value means true, so it is compared with FALSE
        // rather than TRUE.
        return value != FALSE;
    }

    Ref<Element> element_;
};

// The seam's object for an element a call returned: null stays null.
ComResult<UiaElement> element_result(HRESULT code, Element* element) {
    // Sorts out the three outcomes for find_first, the walker and the automation object: a failure
    // releases whatever was returned, a null without failure means no such element, and otherwise
    // the new object takes over the reference.
    if (FAILED(code)) {
        if (element) element->Release();
        return err(failure(code));
    }
    if (!element) return std::shared_ptr<UiaElement>();
    return std::shared_ptr<UiaElement>(std::make_shared<ElementObject>(element));
}

// Our own object behind a seam pointer, or null when it is missing or another backend's.
template <class Object, class Seam>
Object* ours(const std::shared_ptr<Seam>& object) {
    // The cast checks the real type at run time. Without it, another implementation's object would
    // be read as ours and its memory taken for a COM pointer.
    return dynamic_cast<Object*>(object.get());
}

ComResult<UiaElement> ElementObject::find_first(TreeScope scope, const std::shared_ptr<UiaCondition>& condition) {
    if (!on_owner_thread()) return err(wrong_thread());
    auto* c = ours<ConditionObject>(condition);
    // A missing or foreign condition is refused before COM sees it. A search that matches nothing
    // is different: it succeeds with an empty pointer.
    if (!c) return err(Error{hr::pointer});
    Element* found = nullptr;
    const HRESULT code = element_->FindFirst(static_cast<int>(scope), c->get(), &found);
    return element_result(code, found);
}

class Walker final : public UiaTreeWalker, Owned {
public:
    explicit Walker(TreeWalker* walker) : walker_(walker) {}

    ComResult<UiaElement> get_first_child_element(const std::shared_ptr<UiaElement>& element) override {
        return step(element, &TreeWalker::GetFirstChildElement);
    }
    ComResult<UiaElement> get_next_sibling_element(const std::shared_ptr<UiaElement>& element) override {
        return step(element, &TreeWalker::GetNextSiblingElement);
    }

private:
    // Both moves take an element and return a neighbour, so they share this body and differ only
    // in the member pointer. Running out of children or siblings gives an empty pointer, which
    // ends a caller's loop, while starting from an empty pointer is an error.
    ComResult<UiaElement> step(const std::shared_ptr<UiaElement>& element,
                               HRESULT (__stdcall TreeWalker::*move)(Element*, Element**)) {
        if (!on_owner_thread()) return err(wrong_thread());
        auto* from = ours<ElementObject>(element);
        if (!from) return err(Error{hr::pointer});
        Element* found = nullptr;
        const HRESULT code = (walker_.get()->*move)(from->get(), &found);
        return element_result(code, found);
    }

    Ref<TreeWalker> walker_;
};

class AutomationObject final : public UiAutomation, Owned {
public:
    explicit AutomationObject(Automation* automation) : automation_(automation) {}

    ComResult<UiaTreeWalker> control_view_walker() override {
        if (!on_owner_thread()) return err(wrong_thread());
        TreeWalker* walker = nullptr;
        const HRESULT code = automation_->get_ControlViewWalker(&walker);
        if (FAILED(code)) return err(failure(code));
        if (!walker) return std::shared_ptr<UiaTreeWalker>();
        return std::shared_ptr<UiaTreeWalker>(std::make_shared<Walker>(walker));
    }

    ComResult<UiaElement> element_from_handle(Hwnd window) override {
        if (!on_owner_thread()) return err(wrong_thread());
        Element* element = nullptr;
        // The window is passed on unchecked; a handle the system rejects comes back as the call's
        // own failure code.
        const HRESULT code = automation_->ElementFromHandle(detail::to_hwnd(window), &element);
        return element_result(code, element);
    }

    ComResult<UiaElement> element_from_point(Point point) override {
        if (!on_owner_thread()) return err(wrong_thread());
        Element* element = nullptr;
        const HRESULT code = automation_->ElementFromPoint(POINT{point.x, point.y}, &element);
        return element_result(code, element);
    }

    ComResult<UiaCondition> create_property_condition(PropertyId property, std::u16string_view value) override {
        if (!on_owner_thread()) return err(wrong_thread());
        SystemString text(value);
        // The variant only borrows the BSTR from text. It must not be cleared with VariantClear,
        // which would free the string before text's destructor frees it again. The value is passed
        // as a string whatever the property, so this suits text properties.
        VARIANT variant;
        VariantInit(&variant);
        variant.vt = VT_BSTR;
        variant.bstrVal = text.get();
        Condition* condition = nullptr;
        // The callee copies what it keeps; the text is ours and freed here.
        const HRESULT code = automation_->CreatePropertyCondition(static_cast<int>(property), variant, &condition);
        return condition_result(code, condition);
    }

    ComResult<UiaCondition> create_and_condition(const std::shared_ptr<UiaCondition>& first,
                                                 const std::shared_ptr<UiaCondition>& second) override {
        if (!on_owner_thread()) return err(wrong_thread());
        auto* a = ours<ConditionObject>(first);
        auto* b = ours<ConditionObject>(second);
        // Both sides must be present and ours; one bad condition refuses the whole call. The
        // combined condition is a new object with its own reference, and the two inputs stay
        // usable.
        if (!a || !b) return err(Error{hr::pointer});
        Condition* condition = nullptr;
        const HRESULT code = automation_->CreateAndCondition(a->get(), b->get(), &condition);
        return condition_result(code, condition);
    }

private:
    // The counterpart of element_result for conditions, with the same three outcomes.
    static ComResult<UiaCondition> condition_result(HRESULT code, Condition* condition) {
        if (FAILED(code)) {
            if (condition) condition->Release();
            return err(failure(code));
        }
        if (!condition) return std::shared_ptr<UiaCondition>();
        return std::shared_ptr<UiaCondition>(std::make_shared<ConditionObject>(condition));
    }

    Ref<Automation> automation_;
};

}  // namespace

// Takes over the caller's reference and makes the calling thread the owner, so call it on the
// thread that will use the object.
std::shared_ptr<UiAutomation> adopt_automation(Automation* automation) {
    return std::make_shared<AutomationObject>(automation);
}

}  // namespace com

HResult Backend::co_initialize_ex(ComApartment apartment) {
    // The code is returned whole because success has two forms: S_OK, and S_FALSE when this thread
    // had COM initialised already. Asking for a different apartment than the thread has fails with
    // RPC_E_CHANGED_MODE.
    return static_cast<HResult>(CoInitializeEx(nullptr, static_cast<DWORD>(apartment)));
}

// COM must be initialised on the calling thread first, or creation fails with CO_E_NOTINITIALIZED.
ComResult<UiAutomation> Backend::create_ui_automation() {
    void* created = nullptr;
    const HRESULT code =
        CoCreateInstance(com::kClsidCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, com::kIidAutomation, &created);
    if (FAILED(code)) return err(Error{static_cast<HResult>(code)});
    if (!created) return std::shared_ptr<UiAutomation>();
    // The cast holds because the object was requested by kIidAutomation, the interface Automation
    // stands for. The reference from CoCreateInstance passes to the new wrapper.
    return com::adopt_automation(static_cast<com::Automation*>(created));
}

}  // namespace kelo::platform::win32
