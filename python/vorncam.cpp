// vorncam: the board in a Python program. open() brings the board up and
// returns a camera; each frame comes as a numpy array at the data's own
// values, with the board's JPEG stream beside it; every failure is an
// exception under vorncam.Error, in the words and with the exit status of
// vorn_cam_grab. docs/python.md is the user's side of it.
//
// Threads: a camera is used by one Python thread at a time (busy_ says
// which call is under way; a second is refused). While a step waits on the
// board, the calling thread holds no GIL: it waits in slices of kSlice for
// the camera's worker (camera.h), and between two it takes the GIL and asks
// Python for its signals, so that Ctrl-C ends a blocked capture at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "camera.h"

namespace py = pybind11;

namespace {

// How long the caller's thread waits for a step before it looks at Python's
// signals: a Ctrl-C is taken within this, and stopping the run takes as
// long again at most on a platform that drops a cancel.
const double kSlice = 0.05;

const unsigned long kMaxBaud = 4000000;
const double kMaxTimeout = 600;  // seconds, as grab's --timeout 600000

// --- Exceptions --------------------------------------------------------------

// The classes, each with the exit status of vorn_cam_grab that it stands
// for (Error itself for the programs' own statuses, which a camera never
// meets: files, standard output, the server's address, --exec).
struct ErrorClass {
    const char* name;
    int status;          // -1: none of its own (Error, a group)
    const char* parent;  // null: Error itself, under Exception
    PyObject* also;      // a built-in exception it is also, or null
    const char* doc;
};

std::vector<ErrorClass> error_table()
{
    return {
        {"Error", -1, nullptr, nullptr,
         "A failure of the port or the board, in vorn_cam_grab's words (str(e)), with the exit status that "
         "vorn_cam_grab ends with for it (e.status)."},
        {"PortError", VORN_EXIT_OPEN, "Error", nullptr,
         "The port could not be opened or set up (also a name that is no serial port)."},
        {"NoDeviceError", VORN_EXIT_NO_DEVICE, "PortError", nullptr, "The port's device does not exist."},
        {"PermissionError", VORN_EXIT_PERMISSION, "PortError", PyExc_PermissionError,
         "Permission denied on the port's device; the words name the group that grants access."},
        {"BusyError", VORN_EXIT_BUSY, "PortError", nullptr,
         "The port is held by another program, named where it can be found."},
        {"NoEchoError", VORN_EXIT_NO_ECHO, "Error", nullptr,
         "The board did not answer the configuration command."},
        {"BadEchoError", VORN_EXIT_BAD_ECHO, "Error", nullptr,
         "The board answered the configuration command wrongly."},
        {"TimeoutError", VORN_EXIT_TIMEOUT, "Error", PyExc_TimeoutError,
         "The board stopped sending during a frame."},
        {"HangUpError", VORN_EXIT_READ, "Error", nullptr, "A read failed: the line hung up or reported an error."},
        {"WriteError", VORN_EXIT_WRITE, "Error", nullptr, "A command could not be written to the port."},
        {"FrameError", VORN_EXIT_FRAME, "Error", nullptr,
         "A frame did not fit the frame buffer or did not decode, or is a picture these programs do not show."},
        {"DamagedFrameError", VORN_EXIT_DAMAGED_JPEG, "FrameError", nullptr,
         "The JPEG library stopped the decode of a frame with a fatal error."},
        {"ShortFrameError", VORN_EXIT_SHORT_FRAME, "FrameError", nullptr,
         "A raw frame stopped short: fewer bytes came than the packed frame holds."},
        {"NoFrameError", VORN_EXIT_NO_FRAME, "FrameError", nullptr,
         "The board sends, but no JPEG frame within the read's bounds."},
        {"NotBackError", VORN_EXIT_NOT_BACK, "Error", nullptr,
         "With reconnect: the board did not come back within the limit."},
        {"UsageError", VORN_EXIT_USAGE, "Error", PyExc_ValueError,
         "A bad argument: a type, resolution, line rate, flow control or time-out that the board does not take."},
    };
}

// Every status of the programs, for the dictionary vorncam.errors.
const int kStatuses[] = {
    VORN_EXIT_DAMAGED_JPEG, VORN_EXIT_NO_DEVICE, VORN_EXIT_PERMISSION, VORN_EXIT_BUSY,      VORN_EXIT_OPEN,
    VORN_EXIT_NO_ECHO,      VORN_EXIT_BAD_ECHO,  VORN_EXIT_TIMEOUT,    VORN_EXIT_READ,      VORN_EXIT_FRAME,
    VORN_EXIT_WRITE,        VORN_EXIT_FILE_EXISTS, VORN_EXIT_FILE,     VORN_EXIT_SHORT_FRAME, VORN_EXIT_STDOUT,
    VORN_EXIT_SKIPPED,      VORN_EXIT_NOT_BACK,  VORN_EXIT_LISTEN,     VORN_EXIT_NO_FRAME,  VORN_EXIT_EXEC,
    VORN_EXIT_USAGE,
};

// The module's dictionary of status to class; set once at import.
py::dict* errors_by_status = nullptr;
py::object* error_base = nullptr;

[[noreturn]] void raise_failure(const VornFailure& f)
{
    py::object cls = errors_by_status->contains(f.status) ? (*errors_by_status)[py::int_(f.status)] : *error_base;
    py::object e = cls(f.message);
    e.attr("status") = f.status;
    // The JPEG library's own line, which grab prints above its own.
    e.attr("jpeg_message") = f.jpeg_message.empty() ? py::object(py::none()) : py::object(py::str(f.jpeg_message));
    PyErr_SetObject(cls.ptr(), e.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_usage(const std::string& why)
{
    raise_failure({VORN_EXIT_USAGE, why});
}

void add_errors(py::module_& m)
{
    py::dict classes;
    // Kept for the life of the process: Python may be gone before static destructors run.
    py::dict& by_status = *new py::dict;
    for (const ErrorClass& c : error_table()) {
        py::object parent = c.parent ? py::object(classes[c.parent]) : py::reinterpret_borrow<py::object>(PyExc_Exception);
        py::object bases = c.also ? py::object(py::make_tuple(parent, py::handle(c.also))) : parent;
        py::dict attrs;
        attrs["status"] = c.status < 0 ? py::object(py::none()) : py::object(py::int_(c.status));
        const std::string qualified = std::string("vorncam.") + c.name;
        PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), c.doc, bases.ptr(), attrs.ptr());
        if (!cls)
            throw py::error_already_set();
        py::object o = py::reinterpret_steal<py::object>(cls);
        classes[c.name] = o;
        m.attr(c.name) = o;
        if (c.status >= 0)
            by_status[py::int_(c.status)] = o;
    }
    py::object& base = *new py::object(classes["Error"]);
    for (int s : kStatuses)
        if (!by_status.contains(s))
            by_status[py::int_(s)] = base;
    m.attr("errors") = by_status;
    errors_by_status = &by_status;
    error_base = &base;
}

// --- Frames ------------------------------------------------------------------

// A JPEG frame's image is decoded from its stream when it is first read,
// and kept: the run only checked the stream, so a loop that reads jpeg
// alone pays no decode. A raw type's image is made at capture (a copy).
struct Frame {
    py::object image = py::none();  // a JPEG frame's: None until it is read
    py::object jpeg;
    unsigned long number = 0;
    unsigned width = 0, height = 0, channels = 0;
    long warnings = 0;
};

py::array pixel_array(unsigned width, unsigned height, unsigned channels, std::vector<unsigned char>&& pixels)
{
    // The array owns the pixels: they move into it, not copied again.
    auto* owned = new std::vector<unsigned char>(std::move(pixels));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); });
    std::vector<py::ssize_t> shape = {(py::ssize_t)height, (py::ssize_t)width};
    if (channels == 3)
        shape.push_back(3);
    return py::array(py::dtype::of<uint8_t>(), shape, {}, owned->data(), owner);
}

Frame make_frame(VornPyFrame& f)
{
    Frame out;
    out.number = f.number;
    out.width = f.width;
    out.height = f.height;
    out.channels = f.channels;
    out.warnings = f.warnings;
    if (f.type == VORN_TYPE_JPEG) {
        out.image = py::none();
        out.jpeg = py::bytes((const char*)f.stream.data(), f.stream.size());
    } else {
        out.image = pixel_array(f.width, f.height, f.channels, std::move(f.pixels));
        out.jpeg = py::none();
    }
    return out;
}

py::object frame_image(Frame& f)
{
    if (!f.image.is_none())
        return f.image;
    // The frame's own bytes, held here: they outlive the decode, whatever
    // another thread does to the frame meanwhile.
    py::bytes stream = py::reinterpret_borrow<py::bytes>(f.jpeg);
    const unsigned char* data = (const unsigned char*)PyBytes_AS_STRING(stream.ptr());
    const size_t size = (size_t)PyBytes_GET_SIZE(stream.ptr());
    std::vector<unsigned char> pixels((size_t)f.width * f.height * 3);
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = vorn_jpeg_values(data, size, f.width, f.height, pixels.data(), pixels.size());
    }
    // The run's check passed, with the same decoder: only a stream changed
    // since could fail here.
    if (!ok)
        raise_failure({VORN_EXIT_DAMAGED_JPEG, "frame " + std::to_string(f.number) + " did not decode"});
    // Another thread may have read it meanwhile: the first image stays.
    if (f.image.is_none())
        f.image = pixel_array(f.width, f.height, 3, std::move(pixels));
    return f.image;
}

// --- The camera --------------------------------------------------------------

class Camera {
public:
    Camera(const VornRunSettings& settings, std::string type, std::string resolution)
        : port_(settings.port), type_(std::move(type)), resolution_(std::move(resolution))
    {
        VornFailure f;
        if (!cam_.begin(settings, f))
            raise_failure(f);
        run(VornPyCamera::Task::up);
    }

    Frame grab()
    {
        Use use(this);
        run(VornPyCamera::Task::frame);
        return make_frame(cam_.frame());
    }

    void close()
    {
        Use use(this, true);
        cam_.close();
    }

    bool closed() const { return cam_.closed(); }
    const std::string& port() const { return port_; }
    const std::string& type() const { return type_; }
    const std::string& resolution() const { return resolution_; }
    unsigned width() const { return cam_.width(); }
    unsigned height() const { return cam_.height(); }

private:
    // One call at a time; a camera ended by a failure gives that failure again.
    class Use {
    public:
        explicit Use(Camera* c, bool closing = false) : c_(c)
        {
            if (c_->busy_.exchange(true))
                throw std::runtime_error("the camera is in use by another thread: a camera is used by one thread "
                                         "at a time");
            if (closing)
                return;
            if (c_->ended_.status != VORN_EXIT_OK) {
                c_->busy_ = false;
                raise_failure(c_->ended_);
            }
            if (c_->cam_.closed()) {
                c_->busy_ = false;
                throw py::value_error("the camera is closed");
            }
        }
        ~Use() { c_->busy_ = false; }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Camera* c_;
    };

    // Runs the task on the worker; the GIL is released while it waits.
    void run(VornPyCamera::Task task)
    {
        cam_.start(task);
        for (;;) {
            bool done;
            {
                py::gil_scoped_release unlocked;
                done = cam_.wait(kSlice);
            }
            if (done)
                break;
            if (PyErr_CheckSignals() != 0) {
                py::error_already_set signal;  // taken out of Python's hands until the port is closed
                {
                    py::gil_scoped_release unlocked;
                    cam_.interrupt(kSlice);
                    cam_.close();
                }
                throw signal;
            }
        }
        if (cam_.step() == VornRunStep::ended) {
            ended_ = cam_.failure();
            // The run has closed the port; the worker goes too.
            {
                py::gil_scoped_release unlocked;
                cam_.close();
            }
            raise_failure(ended_);
        }
    }

    VornPyCamera cam_;
    std::atomic<bool> busy_{false};
    VornFailure ended_{};
    std::string port_, type_, resolution_;
};

// --- open() and list_ports() -------------------------------------------------

std::string quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::unique_ptr<Camera> open_camera(py::object port, const std::string& type, const std::string& resolution,
                                    py::object baud, const std::string& flow, double timeout, bool reconnect)
{
    VornRunSettings s;
    if (port.is_none()) {
        s.port = vorn_default_port();
    } else {
        s.port = py::str(py::module_::import("os").attr("fsdecode")(port));
    }
    if (!vorn_image_type_by_word(type, s.type))
        raise_usage("unknown image type " + quoted(type) + " (gray2, gray4, gray8, rgb12, rgb16 or jpeg)");
    if (!vorn_resolution_by_word(resolution, s.resolution))
        raise_usage("unknown resolution " + quoted(resolution) + " (small, medium or large)");
    long long b = -1;
    if (py::isinstance<py::int_>(baud) && !py::isinstance<py::bool_>(baud)) {
        try {
            b = baud.cast<long long>();
        } catch (const py::cast_error&) {
            // Past any line rate.
        }
    }
    if (b < 1 || b > (long long)kMaxBaud)
        raise_usage("bad line rate " + quoted(py::str(py::repr(baud))) + " (bit/s, up to " +
                    std::to_string(kMaxBaud) + ")");
    s.baud = (unsigned long)b;
    if (flow == "rtscts")
        s.rtscts = true;
    else if (flow == "none")
        s.rtscts = false;
    else
        raise_usage("unknown flow control " + quoted(flow) + " (rtscts or none)");
    const double ms = std::round(timeout * 1000);
    if (!(ms >= 1 && ms <= kMaxTimeout * 1000))
        raise_usage("bad time-out " + std::string(py::str(py::repr(py::float_(timeout)))) + " (0.001 to 600 s)");
    s.timeout_ms = (unsigned)ms;
    // As vorn_cam_grab --reconnect: a port not there yet, or a board that
    // does not answer yet, is waited for too.
    s.reconnect = reconnect ? VornRunReconnect::always : VornRunReconnect::never;
    // A JPEG frame is checked at capture, decoded when its image is read.
    s.pixels = s.type != VORN_TYPE_JPEG;
    s.retry_s = 0.25;
    return std::unique_ptr<Camera>(new Camera(s, type, resolution));
}

// One line of vorn_cam_grab --list-ports: the listing's first column, padded
// as grab pads it, and the port's state.
std::string port_line(const VornPortEntry& p)
{
    std::string text = p.description;
    if (text.size() < 32)
        text.resize(32, ' ');
    return text + " " + p.state;
}

std::vector<VornPortEntry> list_ports(bool probe, const std::vector<std::string>& ports)
{
    // A probe waits up to a second on each port that opens.
    py::gil_scoped_release unlocked;
    return vorn_list_ports(ports, probe);
}

}  // namespace

PYBIND11_MODULE(vorncam, m)
{
    m.doc() = "The Vorn-CAM board in a Python program: frames as numpy arrays (docs/python.md).";
    m.attr("__version__") = VORNCAM_VERSION;
    add_errors(m);

    py::class_<Frame>(m, "Frame", "One good frame of the board.")
        .def_property_readonly("image", &frame_image,
                               "numpy uint8 array: (height, width) for gray types, (height, width, 3) in RGB order "
                               "for colour, at the data's own values as vorn_cam_grab's PNG has them (gray2 0-3, "
                               "gray4 0-15); a jpeg frame's is decoded when first read, then kept")
        .def_readonly("jpeg", &Frame::jpeg, "the board's JPEG stream as bytes for the jpeg type, else None")
        .def_readonly("number", &Frame::number, "the frame's number in the run, from 1")
        .def_readonly("width", &Frame::width)
        .def_readonly("height", &Frame::height)
        .def_readonly("warnings", &Frame::warnings,
                      "what the JPEG decoder decoded around (corrupt data); 0 for a clean frame and raw types")
        .def("__repr__", [](const Frame& f) {
            return "<vorncam.Frame " + std::to_string(f.number) + " " + std::to_string(f.width) + "x" +
                   std::to_string(f.height) + (f.warnings ? " with corrupt data>" : ">");
        });

    py::class_<Camera>(m, "Camera", "The board on one port, brought up by vorncam.open(). Used by one thread at a time.")
        .def("grab", &Camera::grab, "One frame.")
        .def("close", &Camera::close, "Closes the port; closing a closed camera does nothing.")
        .def_property_readonly("closed", &Camera::closed)
        .def_property_readonly("port", &Camera::port)
        .def_property_readonly("type", &Camera::type)
        .def_property_readonly("resolution", &Camera::resolution)
        .def_property_readonly("width", &Camera::width, "the frame's width (a JPEG picture may be smaller)")
        .def_property_readonly("height", &Camera::height, "the frame's height (a JPEG picture may be smaller)")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Camera& c, py::args) {
            c.close();
            return false;
        })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Camera::grab)
        .def("__repr__", [](const Camera& c) {
            return "<vorncam.Camera " + c.type() + " " + std::to_string(c.width()) + "x" + std::to_string(c.height()) +
                   " on " + c.port() + (c.closed() ? " (closed)>" : ">");
        });

    py::class_<VornPortEntry>(m, "Port", "A serial port as vorn_cam_grab --list-ports lists it; str() is its line.")
        .def_readonly("path", &VornPortEntry::path, "the device")
        .def_readonly("description", &VornPortEntry::description,
                      "the listing's first column: the path, with a link's target (\"... -> /dev/ttyUSB0\")")
        .def_readonly("state", &VornPortEntry::state, "\"can be opened\", \"missing\", \"answers like a board\" ...")
        .def("__str__", &port_line)
        .def("__repr__", [](const VornPortEntry& p) { return "<vorncam.Port " + port_line(p) + ">"; });

    m.def("list_ports", &list_ports, py::arg("probe") = false, py::arg("ports") = std::vector<std::string>(),
          "The serial ports present, then each port named, with whether each can be opened now, as "
          "vorn_cam_grab --list-ports lists them. With probe, the USB ports and the ports named are sent the "
          "configuration command, and the state says whether a board answered within about a second.");

    m.def("open", &open_camera, py::arg("port") = py::none(), py::arg("type") = "jpeg",
          py::arg("resolution") = "small", py::arg("baud") = 38400, py::arg("flow") = "rtscts",
          py::arg("timeout") = 10.0, py::arg("reconnect") = false,
          "Opens the port, configures the board and returns the camera. port: as for vorn_cam_grab (comN, a device "
          "path; None: VORN_CAM_PORT, else com1).");
}
