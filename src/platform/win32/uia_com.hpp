// Our own declarations of the UI Automation COM interfaces the backend calls: each interface
// with its documented GUID and its methods in their documented vtable order, up to the last
// one called. Methods the backend never calls keep their place under a name of the form
// unused_<name> with no parameters; only their slot matters. Internal to the Win32 backend.
#pragma once

#include <memory>

#include "platform/uia.hpp"
#include "platform/win32/system_headers.hpp"

namespace kelo::platform::win32::com {

// COM objects are released, never deleted through these interfaces: they have no destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#define KELO_COM_UNUSED(name) virtual HRESULT __stdcall unused_##name() = 0

// CLSID_CUIAutomation and the interface ids.
inline constexpr GUID kClsidCuiAutomation{0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// Each id belongs to the struct declared for that interface below. A pointer obtained under one id
// and called through another struct would dispatch through the wrong vtable, and the compiler
// can't notice.
inline constexpr GUID kIidAutomation{0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr GUID kIidElement{0xd22108aa, 0x8ac5, 0x49a5, {0x83, 0x7b, 0x37, 0xbb, 0xb3, 0xd7, 0x59, 0x1e}};
inline constexpr GUID kIidTreeWalker{0x4042c624, 0x389c, 0x4afc, {0xa6, 0x30, 0x9d, 0xf8, 0x54, 0xa5, 0x41, 0xfc}};
inline constexpr GUID kIidCondition{0x352ffba8, 0x0973, 0x437c, {0xa6, 0x1f, 0xf6, 0x4c, 0xaf, 0xd8, 0x1d, 0xf9}};
// GetCurrentPattern hands back a bare IUnknown, so one of the four pattern ids from here on is
// needed to query it for the pattern's own interface before slot 3 can be called.
inline constexpr GUID kIidInvokePattern{0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};
inline constexpr GUID kIidValuePattern{0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
inline constexpr GUID kIidExpandCollapsePattern{0x619be086, 0x1f4e, 0x4ee4, {0xba, 0xfa, 0x21, 0x01, 0x28, 0x73, 0x87, 0x30}};
inline constexpr GUID kIidSelectionItemPattern{0xa8efa66a, 0x0fda, 0x421a, {0x91, 0x94, 0x38, 0x02, 0x1f, 0x35, 0x78, 0xea}};

// IUIAutomationCondition: nothing called.
struct Condition : IUnknown {};

// TreeWalker takes Element pointers before Element is defined; the name alone is enough for that.
struct Element;

// IUIAutomationTreeWalker.
struct TreeWalker : IUnknown {
    // Slot numbers count from 0 across the whole vtable. IUnknown's QueryInterface, AddRef and
    // Release fill 0 to 2, so the first method here is 3. Dropping this placeholder would move
    // GetFirstChildElement from 4 to 3, and calls to it would land in GetParentElement.
    KELO_COM_UNUSED(GetParentElement);                                           // 3
    // A leaf element gives a success code with a null pointer, so callers must check the pointer
    // as well as the HRESULT.
    virtual HRESULT __stdcall GetFirstChildElement(Element* element, Element** first) = 0;  // 4
    KELO_COM_UNUSED(GetLastChildElement);                                        // 5
    // Visits children one at a time: start at GetFirstChildElement and repeat until the result is
    // null. Each element received carries its own reference, to be released once its successor has
    // been fetched.
    virtual HRESULT __stdcall GetNextSiblingElement(Element* element, Element** next) = 0;  // 6
};

// IUIAutomationElement.
struct Element : IUnknown {
    virtual HRESULT __stdcall SetFocus() = 0;  // 3
    KELO_COM_UNUSED(GetRuntimeId);
    // The scope is a TreeScope bit mask: 1 the element itself, 2 its children, 4 all descendants,
    // so 7 is the whole subtree. No match is a success with a null result.
    virtual HRESULT __stdcall FindFirst(int scope, Condition* condition, Element** found) = 0;  // 5
    KELO_COM_UNUSED(FindAll);
    KELO_COM_UNUSED(FindFirstBuildCache);
    KELO_COM_UNUSED(FindAllBuildCache);
    KELO_COM_UNUSED(BuildUpdatedCache);
    KELO_COM_UNUSED(GetCurrentPropertyValue);  // 10
    KELO_COM_UNUSED(GetCurrentPropertyValueEx);
    KELO_COM_UNUSED(GetCachedPropertyValue);
    KELO_COM_UNUSED(GetCachedPropertyValueEx);
    KELO_COM_UNUSED(GetCurrentPatternAs);
    KELO_COM_UNUSED(GetCachedPatternAs);
    // An element that lacks the pattern can still answer with success and a null pointer, so test
    // the pointer before querying it.
    virtual HRESULT __stdcall GetCurrentPattern(int pattern_id, IUnknown** pattern) = 0;  // 16
    KELO_COM_UNUSED(GetCachedPattern);
    KELO_COM_UNUSED(GetCachedParent);
    KELO_COM_UNUSED(GetCachedChildren);
    virtual HRESULT __stdcall get_CurrentProcessId(int* value) = 0;  // 20
    KELO_COM_UNUSED(get_CurrentControlType);
    // The string getters allocate a BSTR that the caller frees with SysFreeString. A null BSTR is
    // a valid empty string.
    virtual HRESULT __stdcall get_CurrentLocalizedControlType(BSTR* value) = 0;  // 22
    virtual HRESULT __stdcall get_CurrentName(BSTR* value) = 0;                  // 23
    KELO_COM_UNUSED(get_CurrentAcceleratorKey);
    KELO_COM_UNUSED(get_CurrentAccessKey);
    KELO_COM_UNUSED(get_CurrentHasKeyboardFocus);
    KELO_COM_UNUSED(get_CurrentIsKeyboardFocusable);
    // BOOL is a 32-bit integer. Receiving it in a one-byte bool would let the call write past the
    // variable.
    virtual HRESULT __stdcall get_CurrentIsEnabled(BOOL* value) = 0;      // 28
    virtual HRESULT __stdcall get_CurrentAutomationId(BSTR* value) = 0;  // 29
    virtual HRESULT __stdcall get_CurrentClassName(BSTR* value) = 0;     // 30
    KELO_COM_UNUSED(get_CurrentHelpText);
    KELO_COM_UNUSED(get_CurrentCulture);
    KELO_COM_UNUSED(get_CurrentIsControlElement);
    KELO_COM_UNUSED(get_CurrentIsContentElement);
    KELO_COM_UNUSED(get_CurrentIsPassword);
    KELO_COM_UNUSED(get_CurrentNativeWindowHandle);
    KELO_COM_UNUSED(get_CurrentItemType);
    virtual HRESULT __stdcall get_CurrentIsOffscreen(BOOL* value) = 0;  // 38
    KELO_COM_UNUSED(get_CurrentOrientation);
    KELO_COM_UNUSED(get_CurrentFrameworkId);
    KELO_COM_UNUSED(get_CurrentIsRequiredForForm);
    KELO_COM_UNUSED(get_CurrentItemStatus);
    // The rectangle is in screen coordinates, not relative to the parent element or window. The
    // real vtable goes on after this slot; stopping here is fine because these structs only
    // describe objects created elsewhere, and a correct prefix is all a call needs.
    virtual HRESULT __stdcall get_CurrentBoundingRectangle(RECT* value) = 0;  // 43
};

// IUIAutomation.
struct Automation : IUnknown {
    KELO_COM_UNUSED(CompareElements);  // 3
    KELO_COM_UNUSED(CompareRuntimeIds);
    KELO_COM_UNUSED(GetRootElement);
    virtual HRESULT __stdcall ElementFromHandle(void* window, Element** element) = 0;  // 6
    // The point travels by value and is in screen coordinates.
    virtual HRESULT __stdcall ElementFromPoint(POINT point, Element** element) = 0;    // 7
    KELO_COM_UNUSED(GetFocusedElement);
    KELO_COM_UNUSED(GetRootElementBuildCache);
    KELO_COM_UNUSED(ElementFromHandleBuildCache);
    KELO_COM_UNUSED(ElementFromPointBuildCache);
    KELO_COM_UNUSED(GetFocusedElementBuildCache);
    KELO_COM_UNUSED(CreateTreeWalker);
    virtual HRESULT __stdcall get_ControlViewWalker(TreeWalker** walker) = 0;  // 14
    KELO_COM_UNUSED(get_ContentViewWalker);
    KELO_COM_UNUSED(get_RawViewWalker);
    KELO_COM_UNUSED(get_RawViewCondition);
    KELO_COM_UNUSED(get_ControlViewCondition);
    KELO_COM_UNUSED(get_ContentViewCondition);
    KELO_COM_UNUSED(CreateCacheRequest);
    KELO_COM_UNUSED(CreateTrueCondition);
    KELO_COM_UNUSED(CreateFalseCondition);
    // The VARIANT is passed by value but stays the caller's to clear, and its type must be the one
    // the property uses, for instance VT_BSTR for a name.
    virtual HRESULT __stdcall CreatePropertyCondition(int property_id, VARIANT value, Condition** condition) = 0;  // 23
    KELO_COM_UNUSED(CreatePropertyConditionEx);
    // Joins exactly two conditions; a third needs another call on the result. The new condition
    // has its own reference, separate from those of its inputs.
    virtual HRESULT __stdcall CreateAndCondition(Condition* first, Condition* second, Condition** condition) = 0;  // 25
};

// IUIAutomationInvokePattern, IUIAutomationValuePattern, IUIAutomationExpandCollapsePattern,
// IUIAutomationSelectionItemPattern: the first method of each.
struct InvokePattern : IUnknown {
    virtual HRESULT __stdcall Invoke() = 0;  // 3
};
struct ValuePattern : IUnknown {
    // The argument must be a real BSTR, for example from SysAllocString: a plain wide string lacks
    // the length prefix stored before the text. The caller still frees it afterwards.
    virtual HRESULT __stdcall SetValue(BSTR value) = 0;  // 3
};
struct ExpandCollapsePattern : IUnknown {
    virtual HRESULT __stdcall Expand() = 0;  // 3
};
struct SelectionItemPattern : IUnknown {
    // Replaces the current selection with this item instead of adding to it.
    virtual HRESULT __stdcall Select() = 0;  // 3
};

#undef KELO_COM_UNUSED
#pragma GCC diagnostic pop

// The seam's object for an IUIAutomation reference, which it takes over (one reference). It
// belongs to the calling thread.
std::shared_ptr<UiAutomation> adopt_automation(Automation* automation);

}  // namespace kelo::platform::win32::com
