// Loaders for the polygons and meshes under tests/data, for the C++ tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kel_test {

// KEL_TEST_DATA_DIR must be defined as a string literal by the build; the relative path is joined
// to it with a slash.
inline std::string data_path(const std::string& relative) {
    return std::string(KEL_TEST_DATA_DIR) + "/" + relative;
}

// Reads the whole file into one string; a path that cannot be opened throws std::runtime_error
// naming it.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

/// Vertices (#V by 2) and closing segments (#S by 2) of all loops of a polygon file.
struct Polygon {
    std::vector<double> vertices;
    std::vector<uint32_t> segments;
};

// Walks the text after the loops key by bracket depth: 1 is the list of loops, 2 is one loop and 3
// is one point. Only numbers at depth 3 become coordinates. Each loop is closed back to its first
// vertex, e.g. points 0, 1, 2 give segments (0,1), (1,2), (2,0). With no bracket after the key,
// the result is empty.
inline Polygon load_polygon(const std::string& name) {
    const std::string text = read_text(data_path("polygons/" + name + ".json"));
    std::size_t i = text.find("\"loops\"");
    if (i == std::string::npos)
        throw std::runtime_error("no loops in " + name);
    i = text.find('[', i);
    Polygon polygon;
    int depth = 0;
    uint32_t loop_start = 0;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '[') {
            ++depth;
        } else if (ch == ']') {
            if (--depth == 1) {  // end of a loop: close it
                const auto end = static_cast<uint32_t>(polygon.vertices.size() / 2);
                for (uint32_t k = loop_start; k < end; ++k) {
                    polygon.segments.push_back(k);
                    polygon.segments.push_back(k + 1 < end ? k + 1 : loop_start);
                }
                loop_start = end;
            } else if (depth == 0) {
                // Depth 0 is the end of the loops list, so the rest of the text is ignored.
                break;
            }
        } else if (depth == 3 && (ch == '-' || (ch >= '0' && ch <= '9'))) {
            char* next = nullptr;
            polygon.vertices.push_back(std::strtod(text.c_str() + i, &next));
            // Puts i on the number's last character so that the loop's ++i resumes just after it.
            i = static_cast<std::size_t>(next - text.c_str()) - 1;
        }
    }
    return polygon;
}

/// Vertices (#V by 3) and triangles (#F by 3; polygons as fans) of an OBJ file.
struct Mesh {
    std::vector<double> vertices;
    std::vector<uint32_t> triangles;
};

// Only v and f lines are read. A face token keeps the index before any slash. Positive indices are
// 1-based; negative ones count back from the vertices read so far, e.g. -1 with 10 vertices is 9.
// A face a b c d becomes the fan (a,b,c), (a,c,d), and faces with fewer than three indices add
// nothing.
inline Mesh load_obj(const std::string& name) {
    std::istringstream in(read_text(data_path("meshes/" + name + ".obj")));
    Mesh mesh;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "v") {
            double x, y, z;
            words >> x >> y >> z;
            mesh.vertices.insert(mesh.vertices.end(), {x, y, z});
        } else if (tag == "f") {
            std::vector<uint32_t> face;
            std::string token;
            const auto count = static_cast<long>(mesh.vertices.size() / 3);
            while (words >> token) {
                const long k = std::stol(token.substr(0, token.find('/')));
                face.push_back(static_cast<uint32_t>(k > 0 ? k - 1 : count + k));
            }
            for (std::size_t j = 1; j + 1 < face.size(); ++j)
                mesh.triangles.insert(mesh.triangles.end(), {face[0], face[j], face[j + 1]});
        }
    }
    return mesh;
}

}  // namespace kel_test
