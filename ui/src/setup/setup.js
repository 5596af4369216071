import { applyColor, widgetPalette } from '../shared/shared.js';
import { heroUrl } from '../shared/hero.js';
import './setup.css';

document.getElementById('hero').src = heroUrl;
applyColor(document.getElementById('preview-pill'), widgetPalette[0].id);
