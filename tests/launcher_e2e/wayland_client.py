#!/usr/bin/env python3
"""A tiny Wayland client on libwayland-client (ctypes) for the window's Wayland tests:

    wayland_client.py token SOCKET      prints an xdg-activation token, as a desktop's
                                        launcher hands one to the program it starts
    wayland_client.py pointer SOCKET    keeps a virtual pointer (wlr-virtual-pointer)
                                        attached to the seat until stdin closes, so that
                                        a headless compositor's seat has a pointer and its
                                        own cursor commands reach the clients; each line
                                        "motion DX DY" or "button CODE 1|0" on stdin is a
                                        real motion or button event of it, answered "ok"

SOCKET is the compositor's socket path. Only the requests used here are declared.
"""

import ctypes
import sys

lib = ctypes.CDLL("libwayland-client.so.0")


class Message(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("signature", ctypes.c_char_p), ("types", ctypes.c_void_p)]


class Interface(ctypes.Structure):
    pass


Interface._fields_ = [("name", ctypes.c_char_p), ("version", ctypes.c_int), ("method_count", ctypes.c_int),
                      ("methods", ctypes.POINTER(Message)), ("event_count", ctypes.c_int),
                      ("events", ctypes.POINTER(Message))]

# Room for the type entries of any message here (libwayland reads them for events only).
NO_TYPES = (ctypes.c_void_p * 8)()


def interface(name, version, requests, events=()):
    def messages(pairs):
        array = (Message * max(1, len(pairs)))()
        for i, (message, signature) in enumerate(pairs):
            array[i] = Message(message.encode(), signature.encode(), ctypes.cast(NO_TYPES, ctypes.c_void_p))
        return array
    methods, happenings = messages(requests), messages(events)
    made = Interface(name.encode(), version, len(requests), methods, len(events), happenings)
    made._keep = (methods, happenings)
    return made


ACTIVATION = interface("xdg_activation_v1", 1, [("destroy", ""), ("get_activation_token", "n"),
                                                  ("activate", "so")])
TOKEN = interface("xdg_activation_token_v1", 1,
                  [("set_serial", "uo"), ("set_app_id", "s"), ("set_surface", "o"), ("commit", ""), ("destroy", "")],
                  [("done", "s")])
POINTER_MANAGER = interface("zwlr_virtual_pointer_manager_v1", 1,
                            [("create_virtual_pointer", "?on"), ("destroy", "")])
VIRTUAL_POINTER = interface("zwlr_virtual_pointer_v1", 1,
                            [("motion", "uff"), ("motion_absolute", "uuuuu"), ("button", "uuu"), ("axis", "uuf"),
                             ("frame", ""), ("axis_source", "u"), ("axis_stop", "uu"), ("axis_discrete", "uufi"),
                             ("destroy", "")])

lib.wl_display_connect.restype = ctypes.c_void_p
lib.wl_display_connect.argtypes = [ctypes.c_char_p]
lib.wl_display_roundtrip.argtypes = [ctypes.c_void_p]
lib.wl_display_dispatch.argtypes = [ctypes.c_void_p]
lib.wl_display_disconnect.argtypes = [ctypes.c_void_p]
lib.wl_display_flush.argtypes = [ctypes.c_void_p]
lib.wl_proxy_marshal_constructor.restype = ctypes.c_void_p
lib.wl_proxy_marshal_constructor_versioned.restype = ctypes.c_void_p
lib.wl_proxy_add_listener.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]

GLOBAL = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32)
GLOBAL_REMOVE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)
DONE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)


class Client:
    def __init__(self, socket):
        self.display = lib.wl_display_connect(socket.encode())
        if not self.display:
            raise SystemExit(f"cannot connect to {socket}")
        self.globals = {}
        registry_address = ctypes.addressof(Interface.in_dll(lib, "wl_registry_interface"))
        self.registry = lib.wl_proxy_marshal_constructor(ctypes.c_void_p(self.display), 1,
                                                         ctypes.c_void_p(registry_address), None)

        def on_global(_data, _registry, name, interface_name, version):
            self.globals[interface_name.decode()] = (name, version)
        self._listener = (ctypes.c_void_p * 2)(ctypes.cast(GLOBAL(on_global), ctypes.c_void_p),
                                               ctypes.cast(GLOBAL_REMOVE(lambda *_: None), ctypes.c_void_p))
        self._callbacks = [self._listener]
        lib.wl_proxy_add_listener(self.registry, self._listener, None)
        lib.wl_display_roundtrip(self.display)

    def bind(self, iface):
        name = iface.name.decode()
        if name not in self.globals:
            raise SystemExit(f"the compositor offers no {name}")
        number, _ = self.globals[name]
        return lib.wl_proxy_marshal_constructor_versioned(
            ctypes.c_void_p(self.registry), 0, ctypes.byref(iface), ctypes.c_uint32(1), ctypes.c_uint32(number),
            ctypes.c_char_p(iface.name), ctypes.c_uint32(1), None)

    def token(self):
        activation = self.bind(ACTIVATION)
        token = lib.wl_proxy_marshal_constructor(ctypes.c_void_p(activation), 1, ctypes.byref(TOKEN), None)
        received = []
        done = DONE(lambda _data, _token, text: received.append(text.decode()))
        listener = (ctypes.c_void_p * 1)(ctypes.cast(done, ctypes.c_void_p))
        self._callbacks += [done, listener]
        lib.wl_proxy_add_listener(ctypes.c_void_p(token), listener, None)
        lib.wl_proxy_marshal(ctypes.c_void_p(token), 3)  # commit
        while not received:
            if lib.wl_display_dispatch(self.display) < 0:
                raise SystemExit("the compositor closed the connection")
        return received[0]

    def virtual_pointer(self):
        manager = self.bind(POINTER_MANAGER)
        pointer = lib.wl_proxy_marshal_constructor(ctypes.c_void_p(manager), 0, ctypes.byref(VIRTUAL_POINTER),
                                                   None, None)
        lib.wl_display_roundtrip(self.display)
        return pointer


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("token", "pointer"):
        raise SystemExit(__doc__)
    client = Client(sys.argv[2])
    if sys.argv[1] == "token":
        print(client.token(), flush=True)
        return
    pointer = ctypes.c_void_p(client.virtual_pointer())
    print("ready", flush=True)
    for clock, line in enumerate(sys.stdin, start=1):  # until the test closes the pipe
        words = line.split()
        if words[:1] == ["motion"]:
            lib.wl_proxy_marshal(pointer, 0, ctypes.c_uint32(clock), ctypes.c_int32(int(float(words[1]) * 256)),
                                 ctypes.c_int32(int(float(words[2]) * 256)))
        elif words[:1] == ["button"]:
            lib.wl_proxy_marshal(pointer, 2, ctypes.c_uint32(clock), ctypes.c_uint32(int(words[1])),
                                 ctypes.c_uint32(int(words[2])))
        lib.wl_proxy_marshal(pointer, 4)  # frame
        lib.wl_display_roundtrip(client.display)
        print("ok", flush=True)
    lib.wl_display_disconnect(client.display)


if __name__ == "__main__":
    main()
