// Phase events. With X they make a round trip through the server as client
// messages to our own window, so that exposure events of the window are
// served by the same loop; on the console they wait in a FIFO list.
#include "display/display.h"

#include <cstdlib>
#include <cstring>

static void AppendConsoleEvent(uint32_t code) {
  EventNode* node = static_cast<EventNode*>(malloc(sizeof(EventNode)));
  if (!node) return;
  node->nEvent = code;
  node->pNext = nullptr;
  EventNode** tail = &m_pEventList;
  while (*tail) tail = &(*tail)->pNext;
  *tail = node;
}

static void SendClientMessage(uint32_t code) {
  XEvent event;
  memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.display = gpDisplay;
  event.xclient.window = gaWin;
  event.xclient.message_type = code;
  event.xclient.format = 32;
  event.xclient.data.l[0] = code;
  // An empty event mask delivers to the window's creator, which is us.
  XSendEvent(gpDisplay, gaWin, False, 0, &event);
}

void SendEvent(uint32_t code) {
  if (m_bUseX)
    SendClientMessage(code);
  else
    AppendConsoleEvent(code);
}

static uint32_t NextXEvent() {
  XEvent event;
  XNextEvent(gpDisplay, &event);
  switch (event.type) {
    case Expose:
      // Only the last exposure of a series redraws; it covers the others.
      return event.xexpose.count == 0 ? kEventRedraw : 0;
    case ClientMessage:
      return static_cast<uint32_t>(event.xclient.message_type);
    default:
      return 0;
  }
}

uint32_t NextEvent() {
  if (m_bUseX) return NextXEvent();
  EventNode* node = m_pEventList;
  if (!node) return kEventCleanUp;
  m_pEventList = node->pNext;
  uint32_t code = node->nEvent;
  free(node);
  return code;
}
