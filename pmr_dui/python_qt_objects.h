#pragma once

// The application's Qt objects as objects of the embedded interpreter, for the request code of the
// inspector. A view stands for one QObject and follows the object's meta-object. Its attributes
// are, in this order: the helpers (parent(), children(), findChild(name, class_name=None),
// findChildren(class_name=None, name=None), inherits(), className(); on the application also
// topLevelWidgets(), activeWindow(), focusWidget(), widgetAt(x, y)); its slots, signals and
// invokable methods as callables; its Q_PROPERTYs; and its dynamic properties. A callable chooses
// an overload by the number of arguments, then by whether they convert. Assigning writes a
// property, or sets a dynamic one. Views compare equal when they show the same object; one of a
// deleted object, or one used outside the object's thread, raises RuntimeError.
//
// Values cross as: bool, numbers, texts, bytes, lists, maps; points, sizes and rectangles as
// tuples; colours as "#rrggbb"; URLs as texts; enumerations as int; QObjects as views; pixmaps
// and images as PNG bytes. Any other value raises TypeError naming its type.
//
// Calls and property writes run with the interpreter's lock released, since they may run any Qt
// code, nested event loops included. Everything here needs the lock.

#include <pmr_0/python_runtime.h>

class QObject;

namespace pmr_dui::python_qt_objects {

// A new view of `object`; None for null.
pmr_0::python_runtime::PyRef view_of(QObject *object);

// The object that `view` shows; null when it is not a view or its object was deleted.
QObject *object_of(_object *view);

// The callable screenshot(widget=None, path=None) over the toolkit's screenshot(): `widget` a
// view of a widget, `path` a text; returns the written path. Its errors keep their texts
// (ValueError without a widget or frame, OSError when the file cannot be written).
pmr_0::python_runtime::PyRef screenshot_function();

} // namespace pmr_dui::python_qt_objects
