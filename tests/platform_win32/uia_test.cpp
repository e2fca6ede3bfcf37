// UI Automation's COM plumbing: our interface declarations against the documented vtable
// slots, COM initialisation per thread, and the seam's objects over COM references (reference
// counts, BSTR and VARIANT passing, null results, the creating-thread rule), driven through
// COM objects of the test's own. Wine has no UI Automation, so nothing here reads a live tree.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/api.hpp"
#include "platform/win32/uia_com.hpp"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kelo::platform {
namespace {

namespace com = win32::com;

// The vtable slot of a virtual member function (the Itanium ABI's member pointer: one more
// than the byte offset into the vtable).
template <class Member>
std::size_t slot_of(Member member) {
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    // A compiler whose member pointers have another size stops here instead of giving wrong slots.
    static_assert(sizeof(Member) == sizeof(Representation));
    Representation r{};
    // The bytes are copied because reading a member pointer through a cast pointer would break the
    // aliasing rules.
    std::memcpy(&r, &member, sizeof(r));
    // In a 64-bit build slot 6 is held as 6 * 8 + 1 = 49, and (49 - 1) / 8 gives 6 again.
    return (r.pointer - 1) / sizeof(void*);
}

// A COM call picks its method by position in the vtable, not by name. A declaration left out or
// swapped in uia_com.hpp would still compile and then call a different method, so the positions
// are pinned here. IUnknown takes slots 0 to 2, which is why an interface's own first method, such
// as Invoke, sits in slot 3.
TEST(Win32UiaDeclarations, EveryCalledMethodSitsInItsDocumentedSlot) {
    struct Case {
        const char* name;
        std::size_t slot;
        std::size_t documented;
    };
    const Case cases[] = {
        {"IUIAutomation::ElementFromHandle", slot_of(&com::Automation::ElementFromHandle), 6},
        {"IUIAutomation::ElementFromPoint", slot_of(&com::Automation::ElementFromPoint), 7},
        {"IUIAutomation::get_ControlViewWalker", slot_of(&com::Automation::get_ControlViewWalker), 14},
        {"IUIAutomation::CreatePropertyCondition", slot_of(&com::Automation::CreatePropertyCondition), 23},
        {"IUIAutomation::CreateAndCondition", slot_of(&com::Automation::CreateAndCondition), 25},
        {"IUIAutomationElement::SetFocus", slot_of(&com::Element::SetFocus), 3},
        {"IUIAutomationElement::FindFirst", slot_of(&com::Element::FindFirst), 5},
        {"IUIAutomationElement::GetCurrentPattern", slot_of(&com::Element::GetCurrentPattern), 16},
        {"IUIAutomationElement::get_CurrentProcessId", slot_of(&com::Element::get_CurrentProcessId), 20},
        {"IUIAutomationElement::get_CurrentLocalizedControlType",
         slot_of(&com::Element::get_CurrentLocalizedControlType), 22},
        {"IUIAutomationElement::get_CurrentName", slot_of(&com::Element::get_CurrentName), 23},
        {"IUIAutomationElement::get_CurrentIsEnabled", slot_of(&com::Element::get_CurrentIsEnabled), 28},
        {"IUIAutomationElement::get_CurrentAutomationId", slot_of(&com::Element::get_CurrentAutomationId), 29},
        {"IUIAutomationElement::get_CurrentClassName", slot_of(&com::Element::get_CurrentClassName), 30},
        {"IUIAutomationElement::get_CurrentIsOffscreen", slot_of(&com::Element::get_CurrentIsOffscreen), 38},
        {"IUIAutomationElement::get_CurrentBoundingRectangle",
         slot_of(&com::Element::get_CurrentBoundingRectangle), 43},
        {"IUIAutomationTreeWalker::GetFirstChildElement", slot_of(&com::TreeWalker::GetFirstChildElement), 4},
        {"IUIAutomationTreeWalker::GetNextSiblingElement", slot_of(&com::TreeWalker::GetNextSiblingElement), 6},
        {"IUIAutomationInvokePattern::Invoke", slot_of(&com::InvokePattern::Invoke), 3},
        {"IUIAutomationValuePattern::SetValue", slot_of(&com::ValuePattern::SetValue), 3},
        {"IUIAutomationExpandCollapsePattern::Expand", slot_of(&com::ExpandCollapsePattern::Expand), 3},
        {"IUIAutomationSelectionItemPattern::Select", slot_of(&com::SelectionItemPattern::Select), 3},
        {"IUnknown::Release", slot_of(&IUnknown::Release), 2},
    };
    for (const auto& c : cases) EXPECT_EQ(c.slot, c.documented) << c.name;
}

// Runs `body` on a new thread (COM state is per thread) and waits for it.
template <class Body>
void on_new_thread(Body body) {
    // The join comes before the return, so a body may capture the caller's locals by reference.
    std::thread thread(body);
    thread.join();
}

TEST(Win32Uia, ComIsInitialisedOncePerThreadInOneApartment) {
    HResult first = hr::fail, again = hr::fail, other = hr::fail;
    // A thread keeps the apartment it first chose, so the calls run on a fresh one: the test
    // neither depends on what the main thread has done nor changes it. The repeated call with the
    // same model succeeds with s_false, while the other model is refused.
    on_new_thread([&] {
        first = api().co_initialize_ex(ComApartment::multithreaded);
        again = api().co_initialize_ex(ComApartment::multithreaded);
        other = api().co_initialize_ex(ComApartment::apartment_threaded);
    });
    EXPECT_EQ(first, hr::ok);
    EXPECT_EQ(again, hr::s_false);
    EXPECT_EQ(other, hr::changed_mode);
}

TEST(Win32Uia, CreatingTheAutomationObjectNeedsComAndTheRegisteredClass) {
    // It starts as an error only to have something the thread can assign to.
    support::Result<std::shared_ptr<UiAutomation>, Error> without_com = support::err(Error{});
    on_new_thread([&] { without_com = api().create_ui_automation(); });
    ASSERT_FALSE(without_com);
    EXPECT_EQ(without_com.error().hresult, hr::not_initialized);

    // A fatal assertion inside the body leaves only the body, not the test. The flag then stays
    // false and the check at the end fails as well.
    bool answered = false;
    on_new_thread([&] {
        api().co_initialize_ex(ComApartment::multithreaded);
        // The object is created, asked and dropped within one body, since COM is initialised for
        // that thread only.
        auto automation = api().create_ui_automation();
        if (automation) {
            // A system with UI Automation: the object gives its walker.
            ASSERT_NE(*automation, nullptr);
            auto walker = (*automation)->control_view_walker();
            answered = walker && *walker != nullptr;
        } else {
            // Wine has no UI Automation class.
            answered = automation.error().hresult == hr::class_not_registered;
        }
    });
    EXPECT_TRUE(answered);
}

// --- COM objects of the test's own -------------------------------------------------------------

std::atomic<int> g_alive{0};

// Fills a vtable position that the tests do not use. Because of override, the name must exist in
// the interface and be declared there without parameters, so a misspelled or changed slot fails to
// compile.
#define UNUSED_SLOT(name) \
    HRESULT __stdcall unused_##name() override { return E_NOTIMPL; }

// Gives each fake its reference counting. The last Release deletes the object, and g_alive counts
// the objects that exist, so a reference the seam forgets to release shows up as a count above
// zero at the end of a test.
template <class Interface>
struct Counted : Interface {
    // The first reference belongs to whoever receives the object: the fakes hand out new objects
    // through their out parameters without a further AddRef.
    ULONG references = 1;
    Counted() { ++g_alive; }
    // Virtual, so that the delete in Release destroys the whole derived fake. It is declared below
    // the interface and so comes after the interface's slots without moving them.
    virtual ~Counted() { --g_alive; }
    HRESULT __stdcall QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        // COM wants the out pointer null on failure, so it is cleared before the refusal. Only
        // FakePatternObject answers for more.
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++references; }
    ULONG __stdcall Release() override {
        // The count is copied first because the member is gone after the delete.
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }
};

// Holds what the fakes last received. It is global because the fakes create one another, and the
// test never holds a pointer to the ones behind the seam. Calls overwrite the fields, except the
// two counters, which add up.
struct Recorded {
    std::u16string set_value;
    UINT set_value_length = 0;
    int invoked = 0;
    int focused = 0;
    int property_id = 0;
    VARTYPE property_type = VT_EMPTY;
    std::u16string property_text;
    void* from_handle = nullptr;
    POINT from_point{};
    int find_scope = 0;
    // Kept without a reference of its own, so it may be compared with null but not called later.
    com::Condition* find_condition = nullptr;
};
Recorded g_recorded;

// The receiver of a BSTR frees it, so the getters must hand out system-allocated strings and never
// a literal.
BSTR system_string(const wchar_t* text) { return SysAllocString(text); }

struct FakeCondition : Counted<com::Condition> {};

struct FakeInvoke : Counted<com::InvokePattern> {
    HRESULT __stdcall Invoke() override {
        ++g_recorded.invoked;
        return S_OK;
    }
};

struct FakeValue : Counted<com::ValuePattern> {
    HRESULT __stdcall SetValue(BSTR value) override {
        // The length comes from the BSTR's own prefix and not from a terminator, so an ordinary
        // wide string passed by mistake would show here. The text is copied because the BSTR
        // remains the caller's.
        g_recorded.set_value_length = SysStringLen(value);
        g_recorded.set_value = std::u16string(value, value + SysStringLen(value));
        return S_OK;
    }
};

// The generic pattern object: answers for the Invoke or the Value interface.
struct FakePatternObject : Counted<IUnknown> {
    // Chooses the single interface this object answers for: Value when true, Invoke when false.
    bool value = false;
    HRESULT __stdcall QueryInterface(const IID& iid, void** out) override {
        *out = nullptr;
        // The pattern goes out as a new object with its own reference, so the caller has two to
        // release, this one and the pattern. The cast before the store makes the untyped pointer
        // the address of the interface asked for.
        if (!value && IsEqualGUID(iid, com::kIidInvokePattern)) *out = static_cast<com::InvokePattern*>(new FakeInvoke);
        if (value && IsEqualGUID(iid, com::kIidValuePattern)) *out = static_cast<com::ValuePattern*>(new FakeValue);
        return *out ? S_OK : E_NOINTERFACE;
    }
};

// Its answers are fixed and chosen to take different ways through the seam: plain values, a null
// string, a null object and error codes. The order of the methods here is free, since com::Element
// alone decides the slots.
struct FakeElement : Counted<com::Element> {
    HRESULT __stdcall SetFocus() override {
        ++g_recorded.focused;
        // Fails on purpose, so that the test can see a COM error code come back unchanged through
        // set_focus.
        return hr::element_not_enabled;
    }
    UNUSED_SLOT(GetRuntimeId)
    HRESULT __stdcall FindFirst(int scope, com::Condition* condition, com::Element** found) override {
        g_recorded.find_scope = scope;
        g_recorded.find_condition = condition;
        *found = new FakeElement;
        return S_OK;
    }
    UNUSED_SLOT(FindAll)
    UNUSED_SLOT(FindFirstBuildCache)
    UNUSED_SLOT(FindAllBuildCache)
    UNUSED_SLOT(BuildUpdatedCache)
    UNUSED_SLOT(GetCurrentPropertyValue)
    UNUSED_SLOT(GetCurrentPropertyValueEx)
    UNUSED_SLOT(GetCachedPropertyValue)
    UNUSED_SLOT(GetCachedPropertyValueEx)
    UNUSED_SLOT(GetCurrentPatternAs)
    UNUSED_SLOT(GetCachedPatternAs)
    HRESULT __stdcall GetCurrentPattern(int pattern_id, IUnknown** pattern) override {
        *pattern = nullptr;
        // 10000 is the Invoke pattern and 10002 the Value pattern. Any other id leaves null with
        // S_OK, which is how UI Automation says that an element lacks a pattern.
        if (pattern_id == 10000 || pattern_id == 10002) {
            auto* object = new FakePatternObject;
            object->value = pattern_id == 10002;
            *pattern = object;
        }
        return S_OK;
    }
    UNUSED_SLOT(GetCachedPattern)
    UNUSED_SLOT(GetCachedParent)
    UNUSED_SLOT(GetCachedChildren)
    HRESULT __stdcall get_CurrentProcessId(int* value) override {
        *value = 4242;
        return S_OK;
    }
    UNUSED_SLOT(get_CurrentControlType)
    HRESULT __stdcall get_CurrentLocalizedControlType(BSTR* value) override {
        *value = system_string(L"edit");
        return S_OK;
    }
    HRESULT __stdcall get_CurrentName(BSTR* value) override {
        *value = system_string(L"Zo\u00eb \u2713");
        return S_OK;
    }
    UNUSED_SLOT(get_CurrentAcceleratorKey)
    UNUSED_SLOT(get_CurrentAccessKey)
    UNUSED_SLOT(get_CurrentHasKeyboardFocus)
    UNUSED_SLOT(get_CurrentIsKeyboardFocusable)
    HRESULT __stdcall get_CurrentIsEnabled(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT __stdcall get_CurrentAutomationId(BSTR* value) override {
        *value = nullptr;  // an empty BSTR may be null
        return S_OK;
    }
    // The out parameter stays untouched, so the seam has to go by the code and not by the string.
    HRESULT __stdcall get_CurrentClassName(BSTR*) override { return hr::element_not_available; }
    UNUSED_SLOT(get_CurrentHelpText)
    UNUSED_SLOT(get_CurrentCulture)
    UNUSED_SLOT(get_CurrentIsControlElement)
    UNUSED_SLOT(get_CurrentIsContentElement)
    UNUSED_SLOT(get_CurrentIsPassword)
    UNUSED_SLOT(get_CurrentNativeWindowHandle)
    UNUSED_SLOT(get_CurrentItemType)
    HRESULT __stdcall get_CurrentIsOffscreen(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    UNUSED_SLOT(get_CurrentOrientation)
    UNUSED_SLOT(get_CurrentFrameworkId)
    UNUSED_SLOT(get_CurrentIsRequiredForForm)
    UNUSED_SLOT(get_CurrentItemStatus)
    HRESULT __stdcall get_CurrentBoundingRectangle(RECT* value) override {
        *value = RECT{10, 20, 110, 70};
        return S_OK;
    }
};

// Shows the two ways of getting no element. A null child with S_OK is an ordinary answer, the end
// of the tree, and must arrive as success holding null; the sibling's failure must arrive as an
// error.
struct FakeWalker : Counted<com::TreeWalker> {
    UNUSED_SLOT(GetParentElement)
    HRESULT __stdcall GetFirstChildElement(com::Element*, com::Element** first) override {
        *first = nullptr;  // no child
        return S_OK;
    }
    UNUSED_SLOT(GetLastChildElement)
    HRESULT __stdcall GetNextSiblingElement(com::Element*, com::Element** next) override {
        *next = nullptr;
        return hr::element_not_available;
    }
};

// The root of the fakes: the elements, walker and conditions a test works with come from its
// methods, each handed over with one reference.
struct FakeAutomation : Counted<com::Automation> {
    UNUSED_SLOT(CompareElements)
    UNUSED_SLOT(CompareRuntimeIds)
    UNUSED_SLOT(GetRootElement)
    HRESULT __stdcall ElementFromHandle(void* window, com::Element** element) override {
        g_recorded.from_handle = window;
        *element = new FakeElement;
        return S_OK;
    }
    HRESULT __stdcall ElementFromPoint(POINT point, com::Element** element) override {
        // Records the point and then refuses, so one call checks both the passing of the argument
        // and the way back of the error.
        g_recorded.from_point = point;
        *element = nullptr;
        return E_INVALIDARG;
    }
    UNUSED_SLOT(GetFocusedElement)
    UNUSED_SLOT(GetRootElementBuildCache)
    UNUSED_SLOT(ElementFromHandleBuildCache)
    UNUSED_SLOT(ElementFromPointBuildCache)
    UNUSED_SLOT(GetFocusedElementBuildCache)
    UNUSED_SLOT(CreateTreeWalker)
    HRESULT __stdcall get_ControlViewWalker(com::TreeWalker** walker) override {
        *walker = new FakeWalker;
        return S_OK;
    }
    UNUSED_SLOT(get_ContentViewWalker)
    UNUSED_SLOT(get_RawViewWalker)
    UNUSED_SLOT(get_RawViewCondition)
    UNUSED_SLOT(get_ControlViewCondition)
    UNUSED_SLOT(get_ContentViewCondition)
    UNUSED_SLOT(CreateCacheRequest)
    UNUSED_SLOT(CreateTrueCondition)
    UNUSED_SLOT(CreateFalseCondition)
    HRESULT __stdcall CreatePropertyCondition(int property_id, VARIANT value, com::Condition** condition) override {
        g_recorded.property_id = property_id;
        g_recorded.property_type = value.vt;
        // The union member bstrVal may be read only when vt says VT_BSTR. With another type
        // property_text keeps its earlier content.
        if (value.vt == VT_BSTR) {
            g_recorded.property_text = std::u16string(value.bstrVal, value.bstrVal + SysStringLen(value.bstrVal));
        }
        *condition = new FakeCondition;
        return S_OK;
    }
    UNUSED_SLOT(CreatePropertyConditionEx)
    HRESULT __stdcall CreateAndCondition(com::Condition* first, com::Condition* second,
                                         com::Condition** condition) override {
        *condition = first && second ? new FakeCondition : nullptr;
        // Both conditions must have come through the seam as real objects; a lost one turns into
        // an error that the test sees.
        return first && second ? S_OK : E_POINTER;
    }
};

// The inner block makes the last check possible: leaving it destroys the seam's objects, and each
// fake must then have lost its last reference. One AddRef too many anywhere would keep a fake
// alive and g_alive above 0.
TEST(Win32UiaObjects, CallsReachTheComObjectsAndEveryReferenceIsReleased) {
    g_recorded = Recorded{};
    {
        // The seam's object takes over the reference the fake was born with, so the test never
        // calls Release itself.
        auto automation = com::adopt_automation(new FakeAutomation);

        auto element = automation->element_from_handle(0x1234);
        ASSERT_TRUE(element);
        ASSERT_NE(*element, nullptr);
        // The number is no real window. The fake accepts any handle and only shows that it arrived
        // unchanged.
        EXPECT_EQ(g_recorded.from_handle, reinterpret_cast<void*>(0x1234));
        // Refers into the object that element holds, so element has to stay in scope for as long
        // as e is used.
        auto& e = **element;
        EXPECT_EQ(*e.current_name(), u"Zo\u00eb \u2713");
        EXPECT_EQ(*e.current_localized_control_type(), u"edit");
        // The fake hands out a null BSTR here, which must become an empty text and not an error.
        EXPECT_EQ(*e.current_automation_id(), u"");
        auto class_name = e.current_class_name();
        ASSERT_FALSE(class_name);
        EXPECT_EQ(class_name.error().hresult, hr::element_not_available);
        EXPECT_EQ(*e.current_is_enabled(), true);
        EXPECT_EQ(*e.current_is_offscreen(), false);
        // Both types hold edges and not a size: this rectangle is 100 wide and 50 high.
        EXPECT_EQ(*e.current_bounding_rectangle(), (Rect{10, 20, 110, 70}));
        EXPECT_EQ(*e.current_process_id(), 4242);
        auto focused = e.set_focus();
        ASSERT_FALSE(focused);
        EXPECT_EQ(focused.error().hresult, hr::element_not_enabled);

        // A text condition travels as a BSTR variant; FindFirst gets the AND of two.
        auto by_name = automation->create_property_condition(PropertyId::name, u"Perio ✓");
        ASSERT_TRUE(by_name);
        EXPECT_EQ(g_recorded.property_id, 30005);
        EXPECT_EQ(g_recorded.property_type, VT_BSTR);
        EXPECT_EQ(g_recorded.property_text, u"Perio ✓");
        auto by_class = automation->create_property_condition(PropertyId::class_name, u"");
        ASSERT_TRUE(by_class);
        // The record still held the name from the call before, so an empty text proves that an
        // empty string, too, travels as a BSTR variant.
        EXPECT_EQ(g_recorded.property_text, u"");
        auto both = automation->create_and_condition(*by_name, *by_class);
        ASSERT_TRUE(both);
        auto found = e.find_first(TreeScope::subtree, *both);
        ASSERT_TRUE(found);
        EXPECT_NE(*found, nullptr);
        // The subtree scope is the sum of element (1), children (2) and descendants (4).
        EXPECT_EQ(g_recorded.find_scope, 7);
        EXPECT_NE(g_recorded.find_condition, nullptr);
        auto no_condition = e.find_first(TreeScope::subtree, nullptr);
        ASSERT_FALSE(no_condition);
        // The fake's FindFirst would succeed even with a null condition, so this error can only
        // come from the seam, before the COM call.
        EXPECT_EQ(no_condition.error().hresult, hr::pointer);

        // Patterns: a missing one is success with null; the wrong interface is E_NOINTERFACE.
        auto missing = e.get_current_pattern(PatternId::expand_collapse);
        ASSERT_TRUE(missing);
        EXPECT_EQ(*missing, nullptr);
        auto invoke_object = e.get_current_pattern(PatternId::invoke);
        ASSERT_TRUE(invoke_object);
        ASSERT_NE(*invoke_object, nullptr);
        // The object was made for Invoke, so asking it for Value must fail without spoiling it:
        // the next query on the same object succeeds.
        auto as_value = (*invoke_object)->query_value_pattern();
        ASSERT_FALSE(as_value);
        EXPECT_EQ(as_value.error().hresult, hr::no_interface);
        auto invoke = (*invoke_object)->query_invoke_pattern();
        ASSERT_TRUE(invoke);
        EXPECT_TRUE((*invoke)->invoke());
        EXPECT_EQ(g_recorded.invoked, 1);
        auto value_object = e.get_current_pattern(PatternId::value);
        ASSERT_TRUE(value_object);
        auto value = (*value_object)->query_value_pattern();
        ASSERT_TRUE(value);
        EXPECT_TRUE((*value)->set_value(u"12 ✓\U0001F600"));
        EXPECT_EQ(g_recorded.set_value, u"12 ✓\U0001F600");
        // The length counts UTF-16 units: two digits, a blank and the check mark make four, and
        // the emoji takes two as a surrogate pair.
        EXPECT_EQ(g_recorded.set_value_length, 6u);

        auto walker = automation->control_view_walker();
        ASSERT_TRUE(walker);
        auto child = (*walker)->get_first_child_element(*element);
        ASSERT_TRUE(child);
        EXPECT_EQ(*child, nullptr);
        auto sibling = (*walker)->get_next_sibling_element(*element);
        ASSERT_FALSE(sibling);
        EXPECT_EQ(sibling.error().hresult, hr::element_not_available);

        auto at_point = automation->element_from_point(Point{-5, 7});
        ASSERT_FALSE(at_point);
        EXPECT_EQ(at_point.error().hresult, hr::invalid_arg);
        // A negative coordinate is ordinary on a monitor left of the primary one, so the sign has
        // to survive the conversion to POINT.
        EXPECT_EQ(g_recorded.from_point.x, -5);
        EXPECT_EQ(g_recorded.from_point.y, 7);
        // Shows that the counter does count, so that the zero below means something.
        EXPECT_GT(g_alive.load(), 0);
    }
    EXPECT_EQ(g_alive.load(), 0);
}

// Called on their own, the fakes would answer the first three requests and refuse SetFocus with a
// different code. Four times wrong_thread therefore shows that the seam turns the calls away
// before they reach COM.
TEST(Win32UiaObjects, AnObjectAnswersOnlyOnTheThreadThatCreatedIt) {
    auto automation = com::adopt_automation(new FakeAutomation);
    auto element = automation->element_from_handle(0x99);
    ASSERT_TRUE(element);

    // The other thread reports back under a lock; no latch on Windows.
    std::mutex mutex;
    std::condition_variable reported;
    bool done = false;
    std::vector<HResult> codes;
    std::thread other([&] {
        std::vector<HResult> got;
        got.push_back(automation->element_from_handle(0x99).error().hresult);
        got.push_back(automation->control_view_walker().error().hresult);
        got.push_back((*element)->current_name().error().hresult);
        got.push_back((*element)->set_focus().error().hresult);
        // The codes and the flag change under one lock, so the waiting thread cannot see done
        // without the codes. The calls themselves are made before the lock is taken.
        std::lock_guard lock(mutex);
        codes = std::move(got);
        done = true;
        reported.notify_one();
    });
    {
        std::unique_lock lock(mutex);
        // The condition covers a notification sent before this wait begins, as well as a spurious
        // wakeup.
        reported.wait(lock, [&] { return done; });
    }
    // The thread uses this test's locals, and a std::thread destroyed while joinable ends the
    // program. After the join the objects are used and released on the thread that created them.
    other.join();
    EXPECT_EQ(codes, (std::vector<HResult>(4, hr::wrong_thread)));
    // The creating thread still gets answers.
    EXPECT_EQ(*(*element)->current_name(), u"Zo\u00eb \u2713");
}

}  // namespace
}  // namespace kelo::platform
