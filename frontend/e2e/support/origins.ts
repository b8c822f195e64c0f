// Names the e2e build is made with; Chromium maps them onto the stand-ins' loopback ports.
export const E2E_BACKEND_HOST = "backend.quillory.test";
export const E2E_ENROLMENT_HOST = "enrol.quillory.test";
