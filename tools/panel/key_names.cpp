/*
 * Maps a Windows virtual-key code to a fixed English label by trying ranges first and then a
 * switch for the scattered codes. The ranges rely on codes that run without gaps, so a subtraction
 * gives the table index. The returned pointer is to static storage and is not the caller's to
 * free.
 */
#include "key_names.hpp"

namespace lumenport::panel {

const char* key_name(std::uint32_t code) {
  // One buffer serves every digit and letter, so such a name holds only until the next call for
  // one: after 'A' and then 'B', both pointers read "B". Static storage starts zeroed, which
  // leaves single[1] as the terminator.
  static char single[2];
  // These codes equal the ASCII digits and capitals only; 0x61, ASCII 'a', is Numpad 1 below.
  if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z')) {
    single[0] = static_cast<char>(code);
    return single;
  }
  static const char* const function_keys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                              "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                              "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
  // The bounds must match the table's 24 entries: 0x87 - 0x70 is 23, the index of F24.
  if (code >= 0x70 && code <= 0x87) return function_keys[code - 0x70];
  static const char* const keypad_digits[] = {"Numpad 0", "Numpad 1", "Numpad 2", "Numpad 3", "Numpad 4",
                                              "Numpad 5", "Numpad 6", "Numpad 7", "Numpad 8", "Numpad 9"};
  if (code >= 0x60 && code <= 0x69) return keypad_digits[code - 0x60];
  switch (code) {
    case 0x01: return "left mouse button";
    case 0x02: return "right mouse button";
    case 0x04: return "middle mouse button";
    case 0x08: return "Backspace";
    case 0x09: return "Tab";
    case 0x0D: return "Enter";
    case 0x10: return "Shift";
    case 0x11: return "Ctrl";
    case 0x12: return "Alt";
    case 0x13: return "Pause";
    case 0x14: return "Caps Lock";
    case 0x1B: return "Esc";
    case 0x20: return "Space";
    case 0x21: return "Page Up";
    case 0x22: return "Page Down";
    case 0x23: return "End";
    case 0x24: return "Home";
    case 0x25: return "Left";
    case 0x26: return "Up";
    case 0x27: return "Right";
    case 0x28: return "Down";
    case 0x2D: return "Insert";
    case 0x2E: return "Delete";
    case 0x6A: return "Numpad *";
    case 0x6B: return "Numpad +";
    case 0x6D: return "Numpad -";
    case 0x6E: return "Numpad .";
    case 0x6F: return "Numpad /";
    case 0x90: return "Num Lock";
    case 0x91: return "Scroll Lock";
    case 0xA0: return "Left Shift";
    case 0xA1: return "Right Shift";
    case 0xA2: return "Left Ctrl";
    case 0xA3: return "Right Ctrl";
    case 0xA4: return "Left Alt";
    case 0xA5: return "Right Alt";
    case 0xBA: return ";";
    case 0xBB: return "=";
    case 0xBC: return ",";
    case 0xBD: return "-";
    case 0xBE: return ".";
    case 0xBF: return "/";
    case 0xC0: return "`";
    case 0xDB: return "[";
    case 0xDC: return "\\";
    case 0xDD: return "]";
    case 0xDE: return "'";
    // Codes without a label, such as 0x6C between the keypad's plus and minus, end here, so
    // callers must handle null.
    default: return nullptr;
  }
}

}  // namespace lumenport::panel
