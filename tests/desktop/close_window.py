#!/usr/bin/python3
"""Asks a window to close as a window manager does: WM_PROTOCOLS / WM_DELETE_WINDOW.

    close_window.py WINDOW_ID      (DISPLAY from the environment)
"""
import sys

from Xlib import X, display, protocol

d = display.Display()
window = d.create_resource_object("window", int(sys.argv[1], 0))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
d.sync()
