# SPDX-License-Identifier: MIT
"""A dbusmock template for the login manager that is as strict as the real
one where the daemon's D-Bus module depends on it.

The stock `logind` template puts a session at ".../session/<id>" as it
stands and answers GetSession for any id. The real login manager escapes ids
in object paths (id "2" lives at ".../session/_32") and answers an unknown id
with org.freedesktop.login1.NoSuchSession. Tests that pass against this
template therefore cannot lean on the stock mock's leniencies.

Load it with `python3 -m dbusmock --system --template <path of this file>`.
"""

import dbus

from dbusmock import mockobject
from dbusmock.templates.logind import *  # noqa: F401,F403  (bus names, ListUsers, AddSeat, AddUser ...)
from dbusmock.templates import logind as _stock

SESSION_IFACE = 'org.freedesktop.login1.Session'
SESSION_PREFIX = '/org/freedesktop/login1/session/'


def escape_label(label):
    """The login manager's object path escaping: every byte that is not an
    ASCII letter, or a digit after the first position, becomes "_xx"."""
    if not label:
        return '_'
    out = []
    for i, ch in enumerate(label.encode('utf-8')):
        c = chr(ch)
        if ('a' <= c <= 'z') or ('A' <= c <= 'Z') or (i > 0 and '0' <= c <= '9'):
            out.append(c)
        else:
            out.append('_%02x' % ch)
    return ''.join(out)


def session_path(session_id):
    return SESSION_PREFIX + escape_label(session_id)


def _sessions():
    for path, obj in mockobject.objects.items():
        if path.startswith(SESSION_PREFIX):
            yield path, obj


def _get_session(self, session_id):
    for path, obj in _sessions():
        if obj.Get(SESSION_IFACE, 'Id') == session_id:
            return dbus.ObjectPath(path)
    raise dbus.exceptions.DBusException(f'No session "{session_id}" known',
                                        name='org.freedesktop.login1.NoSuchSession')


def _get_seat(self, seat_id):
    path = '/org/freedesktop/login1/seat/' + seat_id
    if path in mockobject.objects:
        return dbus.ObjectPath(path)
    raise dbus.exceptions.DBusException(f'No seat "{seat_id}" known',
                                        name='org.freedesktop.login1.NoSuchSeat')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(susso)')  # noqa: F405
def ListSessions(_):
    sessions = []
    for path, obj in _sessions():
        sessions.append((obj.Get(SESSION_IFACE, 'Id'),
                         obj.Get(SESSION_IFACE, 'User')[0],
                         obj.Get(SESSION_IFACE, 'Name'),
                         obj.Get(SESSION_IFACE, 'Seat')[0],
                         dbus.ObjectPath(path)))
    return sessions


@dbus.service.method(MOCK_IFACE, in_signature='ssusb', out_signature='s')  # noqa: F405
def AddSession(self, session_id, seat, uid, username, active):
    """Same arguments as the stock AddSession; the session object lives at
    the escaped path and keeps its real id in "Id"."""
    escaped = escape_label(session_id)
    if escaped != session_id and session_path(session_id) in mockobject.objects:
        raise dbus.exceptions.DBusException(f'Session {session_id} already exists',
                                            name=MOCK_IFACE + '.SessionExists')  # noqa: F405
    path = _stock.AddSession(self, escaped, seat, uid, username, active)
    obj = mockobject.objects[path]
    obj.props[SESSION_IFACE]['Id'] = session_id
    for owner_path, iface in (('/org/freedesktop/login1/seat/' + seat, 'org.freedesktop.login1.Seat'),
                              (f'/org/freedesktop/login1/user/{uid}', 'org.freedesktop.login1.User')):
        owner = mockobject.objects[owner_path]
        owner.props[iface]['Sessions'] = dbus.Array(
            [(session_id if p == path else sid, p) for sid, p in owner.props[iface]['Sessions']],
            signature='(so)')
    return path


SEAT_IFACE = 'org.freedesktop.login1.Seat'
USER_IFACE = 'org.freedesktop.login1.User'
NO_OBJECT = dbus.ObjectPath('/')


def _session_object(session_id):
    path = session_path(session_id)
    if path not in mockobject.objects:
        raise dbus.exceptions.DBusException(f'No session "{session_id}" known',
                                            name='org.freedesktop.login1.NoSuchSession')
    return path, mockobject.objects[path]


def _named(session_id):
    """The (so) pair the login manager uses for a session, ("", "/") for none."""
    if not session_id:
        return dbus.Struct(('', NO_OBJECT), signature='so')
    return dbus.Struct((session_id, dbus.ObjectPath(session_path(session_id))), signature='so')


@dbus.service.method(MOCK_IFACE, in_signature='sssb', out_signature='')  # noqa: F405
def SetSessionKind(_, session_id, session_type, session_class, remote):
    """Type ("x11", "wayland", "tty" ...), Class ("user", "greeter" ...) and
    Remote of a session. As with the real login manager, a remote session
    sits on no seat and counts as active."""
    path, obj = _session_object(session_id)
    props = obj.props[SESSION_IFACE]
    props['Type'] = session_type
    props['Class'] = session_class
    props['Remote'] = dbus.Boolean(remote)
    if remote and props['Seat'][0]:
        seat = mockobject.objects['/org/freedesktop/login1/seat/' + props['Seat'][0]]
        seat.props[SEAT_IFACE]['Sessions'] = dbus.Array(
            [(sid, p) for sid, p in seat.props[SEAT_IFACE]['Sessions'] if p != path], signature='(so)')
        if seat.props[SEAT_IFACE]['ActiveSession'][1] == path:
            seat.props[SEAT_IFACE]['ActiveSession'] = _named('')
        props['Seat'] = dbus.Struct(('', NO_OBJECT), signature='so')
        props['Active'] = dbus.Boolean(True)
        props['State'] = 'active'


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')  # noqa: F405
def SetActiveSession(_, seat, session_id):
    """The seat's foreground session ("" for none); as with the real login
    manager, exactly that session of the seat is Active."""
    seat_obj = mockobject.objects['/org/freedesktop/login1/seat/' + seat]
    seat_obj.props[SEAT_IFACE]['ActiveSession'] = _named(session_id)
    for sid, path in seat_obj.props[SEAT_IFACE]['Sessions']:
        active = sid == session_id
        mockobject.objects[path].props[SESSION_IFACE]['Active'] = dbus.Boolean(active)
        mockobject.objects[path].props[SESSION_IFACE]['State'] = 'active' if active else 'online'


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='')  # noqa: F405
def SetUserDisplay(_, uid, session_id):
    """The user's display session, as the login manager elects it ("" for none)."""
    mockobject.objects[f'/org/freedesktop/login1/user/{uid}'].props[USER_IFACE]['Display'] = _named(session_id)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')  # noqa: F405
def DropProperty(_, path, interface, name):
    """Removes a property, so that reading it fails as on a login manager too
    old to have it."""
    del mockobject.objects[path].props[interface][name]


def load(mock, parameters):
    _stock.load(mock, parameters)
    # Replaces the stock GetSession, which builds a path from any id.
    mock.AddMethod(MAIN_IFACE, 'GetSession', 's', 'o', _get_session)  # noqa: F405
    mock.AddMethod(MAIN_IFACE, 'GetSeat', 's', 'o', _get_seat)  # noqa: F405
    # The real manager always has it; False where no lid switch exists.
    mock.AddProperty(MAIN_IFACE, 'LidClosed', dbus.Boolean(parameters.get('LidClosed', False)))  # noqa: F405
